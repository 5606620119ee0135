/*
 * Makes a relay's fabric sender socket, assembles one key's bookkeeping from the context's shared
 * handles, and formats ingest ports and "host:port" texts. Each bookkeeping gets its own
 * repeated-line throttles, so one key's repeats never hold back another's.
 */
#include "srt_relay/relay_context.hpp"

#include <utility>

#include "srt_relay/multicast.hpp"

namespace vantorelle {

Expected<boost::asio::ip::udp::socket, boost::system::error_code> RelayContext::sender(
    const boost::asio::any_io_executor& executor) const {
  if (make_sender) return make_sender(executor);
  return create_multicast_sender(executor);
}

RelayBookkeeping RelayContext::bookkeeping(std::string key, std::optional<std::string> label, bool tracked) const {
  RelayBookkeeping book;
  book.key = std::move(key);
  book.label = std::move(label);
  book.tracked = tracked;
  book.telemetry = telemetry;
  book.events = events;
  // Uses book.key, not key: key has already been moved from.
  book.traffic = telemetry.traffic.counter(book.key);
  book.failure_lines = std::make_shared<RepeatedLines>(RepeatedLines::Settings{.every = timings.repeated_lines_every});
  book.refusal_lines = std::make_shared<RepeatedLines>(
      RepeatedLines::callers(RepeatedLines::kRefusals, timings.repeated_lines_every));
  return book;
}

// Computed in 32 bits then truncated, so index 1 gives 5001 and index 60536 wraps to 0.
std::uint16_t ingest_port(std::uint32_t index) { return static_cast<std::uint16_t>(5000u + index); }

std::string host_port_text(const boost::asio::ip::address& address, std::uint16_t port) {
  std::string text = address.to_string();
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string host_port_text(const boost::asio::ip::udp::endpoint& endpoint) {
  return host_port_text(endpoint.address(), endpoint.port());
}

}  // namespace vantorelle
