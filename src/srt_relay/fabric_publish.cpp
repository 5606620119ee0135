#include "srt_relay/fabric_publish.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "srt_relay/relay_waits.hpp"

namespace vantorelle {

GroupPublisher::GroupPublisher(DatagramPump& pump, boost::asio::ip::udp::socket& sender, const MulticastGroup& group)
    : fd_(sender.native_handle()), local_(publish_locally(pump, group)) {
  group_.sin_family = AF_INET;
  group_.sin_port = htons(group.port);
  group_.sin_addr.s_addr = htonl(group.address.to_uint());
}

void GroupPublisher::publish(std::span<const std::span<const std::byte>> messages) {
  cutter_.cut(messages, [this](TsRecutter::Datagrams datagrams) { send(datagrams); });
}

void GroupPublisher::flush() {
  cutter_.flush([this](TsRecutter::Datagrams datagrams) { send(datagrams); });
}

void GroupPublisher::send(std::span<const std::span<const std::byte>> datagrams) const {
  // A datagram the fabric cannot take now is dropped; the feed goes on.
  (void)send_datagrams_now(fd_, reinterpret_cast<const sockaddr*>(&group_), sizeof group_, datagrams);
  local_.hand_to_watches(datagrams);
}

FabricPublishSink::FabricPublishSink(DatagramPump& pump, boost::asio::ip::udp::socket& sender,
                                     const MulticastGroup& group, RelayBookkeeping book, std::function<void()> on_burst)
    : publisher_(pump, sender, group), book_(std::move(book)), on_burst_(std::move(on_burst)) {}

void FabricPublishSink::drained(std::span<const std::span<const std::byte>> messages) {
  if (on_burst_) on_burst_();
  // Counted as the peer sent them.
  for (const auto& message : messages) book_.count(message.size());
  publisher_.publish(messages);
}

void FabricPublishSink::dropped_late(std::size_t count) {
  late_ += count;
  const auto now = std::chrono::steady_clock::now();
  if (now - late_said_at_ < std::chrono::seconds(1)) return;
  late_said_at_ = now;
  std::string text = "fell behind: dropped ";
  text += std::to_string(late_);
  text += late_ == 1 ? " message that was" : " messages that were";
  text += " read too late to be of use";
  late_ = 0;
  book_.record_error(std::move(text));
}

std::chrono::microseconds forward_age_limit(std::chrono::milliseconds latency) {
  return std::chrono::duration_cast<std::chrono::microseconds>(latency + std::chrono::seconds(1));
}

boost::asio::awaitable<boost::asio::ip::udp::socket> open_fabric_sender(const RelayContext& context,
                                                                      const RelayBookkeeping& book,
                                                                      std::string_view who) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto sender = context.sender(ex);
    if (sender) co_return std::move(*sender);
    std::string text(who);
    text += " failed to open its sender socket: ";
    text += sender.error().message();
    book.report_failure(std::move(text));
    co_await pause(context.timings.retry_delay);
  }
}

}  // namespace vantorelle
