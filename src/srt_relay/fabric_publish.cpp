#include "srt_relay/fabric_publish.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "srt_relay/relay_waits.hpp"

namespace vantorelle {

namespace {
// The most a burst holds (the SRT layer hands over at most this many).
constexpr std::size_t kBurst = 32;
}  // namespace

FabricPublishSink::FabricPublishSink(DatagramPump& pump, boost::asio::ip::udp::socket& sender,
                                     const MulticastGroup& group, RelayBookkeeping book, std::function<void()> on_burst)
    : fd_(sender.native_handle()),
      local_(publish_locally(pump, group)),
      book_(std::move(book)),
      on_burst_(std::move(on_burst)) {
  group_.sin_family = AF_INET;
  group_.sin_port = htons(group.port);
  group_.sin_addr.s_addr = htonl(group.address.to_uint());
}

void FabricPublishSink::drained(std::span<const std::span<const std::byte>> messages) {
  if (on_burst_) on_burst_();
  const auto burst = messages;
  std::array<iovec, kBurst> parts{};
  std::array<mmsghdr, kBurst> headers{};
  while (!messages.empty()) {
    const std::size_t n = std::min(messages.size(), kBurst);
    for (std::size_t i = 0; i < n; ++i) {
      parts[i] = iovec{const_cast<std::byte*>(messages[i].data()), messages[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &group_;
      headers[i].msg_hdr.msg_namelen = sizeof group_;
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      book_.count(messages[i].size());
    }
    // A datagram the fabric cannot take now is dropped; the feed goes on.
    std::size_t sent = 0;
    while (sent < n) {
      const int r = ::sendmmsg(fd_, headers.data() + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
      if (r <= 0) {
        // Skip the datagram that failed and go on with the rest.
        ++sent;
        continue;
      }
      sent += static_cast<std::size_t>(r);
    }
    messages = messages.subspan(n);
  }
  local_.hand_to_watches(burst);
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
