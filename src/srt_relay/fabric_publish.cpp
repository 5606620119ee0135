/*
 * Sends what a relay reads from an SRT connection onto a fabric multicast group, and hands the
 * same datagrams to this process's watches of that group. GroupPublisher passes messages through a
 * TsRecutter. It sends each cut on the sender socket and then gives it to the group's
 * LocalPublisher. FabricPublishSink wraps the publisher and adds the bookkeeping: byte counts,
 * reports of packets cut short and of late drops, and the time since which whole packets have been
 * waiting. forward_to_group races the connection's forward against a wait for packets held longer
 * than `hold`; when that wait wins, it sends the waiting packets and starts the forward again.
 * open_fabric_sender keeps trying until the sender socket opens.
 */
#include "srt_relay/fabric_publish.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "srt_relay/relay_waits.hpp"

namespace vantorelle {

// fd_ is only the descriptor of `sender`, so sends go through a socket the caller keeps. While
// local_ lives, the group's watches here get their datagrams from hand_to_watches rather than from
// their own socket.
GroupPublisher::GroupPublisher(DatagramPump& pump, boost::asio::ip::udp::socket& sender, const MulticastGroup& group)
    : fd_(sender.native_handle()), local_(publish_locally(pump, group)) {
  // The destination is built once, in network byte order; for example, port 5000 is stored through
  // htons.
  group_.sin_family = AF_INET;
  group_.sin_port = htons(group.port);
  group_.sin_addr.s_addr = htonl(group.address.to_uint());
}

void GroupPublisher::publish(std::span<const std::span<const std::byte>> messages) {
  cutter_.cut(messages, [this](const TsRecutter::Cut& cut) { send(cut); });
}

void GroupPublisher::flush() {
  cutter_.flush([this](const TsRecutter::Cut& cut) { send(cut); });
}

void GroupPublisher::send_waiting_packets() {
  cutter_.send_waiting_packets([this](const TsRecutter::Cut& cut) { send(cut); });
}

// The datagrams go onto the network first and are then handed locally, cut by cut, which keeps the
// two in the same order as publish_locally requires.
void GroupPublisher::send(const TsRecutter::Cut& cut) const {
  // A datagram the fabric cannot take now is dropped; the feed goes on.
  (void)send_datagrams_now(fd_, reinterpret_cast<const sockaddr*>(&group_), sizeof group_, cut.packets);
  local_.hand_to_watches(cut.packets, cut.as_sent);
}

// Reports only the packets cut short since the last report, and at most once a second unless
// at_end. For example, with said_ at 3 and total at 10 it records "dropped 7 packets cut short".
// If total has not changed, nothing is recorded, even at the end.
void CutShortNotice::note(std::uint64_t total, const RelayBookkeeping& book, bool at_end) {
  if (total == said_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!at_end && now - said_at_ < std::chrono::seconds(1)) return;
  said_at_ = now;
  const std::uint64_t count = total - said_;
  said_ = total;
  std::string text = "dropped ";
  text += std::to_string(count);
  text += count == 1 ? " packet" : " packets";
  text += " cut short: the rest never came";
  book.record_error(std::move(text));
}

FabricPublishSink::FabricPublishSink(DatagramPump& pump, boost::asio::ip::udp::socket& sender,
                                     const MulticastGroup& group, RelayBookkeeping book, std::function<void()> on_burst)
    : publisher_(pump, sender, group), book_(std::move(book)), on_burst_(std::move(on_burst)) {}

void FabricPublishSink::drained(std::span<const std::span<const std::byte>> messages) {
  if (on_burst_) on_burst_();
  // Counted as the peer sent them.
  for (const auto& message : messages) book_.count(message.size());
  publisher_.publish(messages);
  cut_short_.note(publisher_.packets_cut_short(), book_);
  // A feed that passes as it came never leaves packets waiting: nothing
  // more to do for it.
  if (publisher_.packets_waiting() || said_waiting_) note_waiting();
}

// Publishes the waiting time as steady-clock nanoseconds in an atomic, with 0 meaning that nothing
// waits, so that the task thread can read it. wake_ fires only when the state turns from not
// waiting to waiting.
void FabricPublishSink::note_waiting() {
  const bool waiting = publisher_.packets_waiting();
  const std::int64_t since =
      waiting ? std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1) : 0;
  waiting_since_ns_.store(since, std::memory_order_relaxed);
  if (waiting && !said_waiting_ && wake_) wake_();
  said_waiting_ = waiting;
}

void FabricPublishSink::finish() {
  publisher_.flush();
  note_waiting();
  cut_short_.note(publisher_.packets_cut_short(), book_, /*at_end=*/true);
}

void FabricPublishSink::send_waiting_packets() {
  publisher_.send_waiting_packets();
  note_waiting();
}

// A stored 0 means that no packets wait.
std::optional<std::chrono::steady_clock::time_point> FabricPublishSink::packets_waiting_since() const noexcept {
  const std::int64_t since = waiting_since_ns_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(since)));
}

// Drops are summed between reports, and the sum is cleared each time it is recorded. For example,
// 3 drops and then 2 more within the same second give one message saying 5, once a second has
// passed since the last report.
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

namespace {

// The timer that the task bounding a forward's waiting packets sleeps on,
// cut short from the publishing thread when packets begin to wait. The post
// runs on the task's strand, after the task has checked and begun to sleep,
// so no wake is lost.
class WaitingWaker {
 public:
  explicit WaitingWaker(const boost::asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}

  // The lambda holds `self`, so the timer stays alive until the posted cancel runs.
  static void wake(const std::shared_ptr<WaitingWaker>& self) {
    boost::asio::post(self->executor_, [self] { self->timer_.cancel(); });
  }
  boost::asio::steady_timer& timer() { return timer_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
};

// Completes once whole packets have waited in `sink` for `hold`.
boost::asio::awaitable<void> packets_left_waiting(const FabricPublishSink& sink, WaitingWaker& waker,
                                                  std::chrono::milliseconds hold) {
  // A wake cancels the timer, and the aborted wait is dropped through as_tuple. throw_if_aborted
  // then ends the loop only if the race cancelled this coroutine. For example, with packets
  // waiting since t, a hold of 50 ms and the time now t+20 ms, it sleeps until t+50 ms and checks
  // again.
  const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    const auto since = sink.packets_waiting_since();
    if (since && std::chrono::steady_clock::now() - *since >= hold) co_return;
    // Nothing waits: asleep until something does.
    waker.timer().expires_at(since ? *since + hold : std::chrono::steady_clock::time_point::max());
    co_await waker.timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    throw_if_aborted(cancel);
  }
}

}  // namespace

boost::asio::awaitable<boost::system::error_code> forward_to_group(SrtSocket& connection,
                                                                  std::shared_ptr<FabricPublishSink> sink,
                                                                  std::chrono::microseconds age_limit,
                                                                  std::chrono::milliseconds hold) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The sink's callback holds only a weak_ptr, so once this task has ended, a later wake does
  // nothing.
  const auto waker = std::make_shared<WaitingWaker>(co_await boost::asio::this_coro::executor);
  // The sink may outlive this wait on another thread: it holds no timer.
  sink->wake_when_packets_wait([weak = std::weak_ptr<WaitingWaker>(waker)] {
    if (const auto alive = weak.lock()) WaitingWaker::wake(alive);
  });
  for (;;) {
    auto outcome = co_await race(
        connection.async_forward(sink, age_limit, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
        packets_left_waiting(*sink, *waker, hold));
    // Index 0 means the forward finished first; its tuple's first element is the error code
    // returned. Otherwise the race has cancelled the forward.
    if (outcome.index() == 0) co_return std::get<0>(std::get<0>(outcome));
    // The forward has ended, so nothing else publishes through the sink.
    sink->send_waiting_packets();
  }
}

// For example, a latency of 120 ms and a read_late_after of 80 ms give 200000 µs.
std::chrono::microseconds forward_age_limit(std::chrono::milliseconds latency,
                                            std::chrono::milliseconds read_late_after) {
  return std::chrono::duration_cast<std::chrono::microseconds>(latency + read_late_after);
}

boost::asio::awaitable<boost::asio::ip::udp::socket> open_fabric_sender(const RelayContext& context,
                                                                      const RelayBookkeeping& book,
                                                                      std::string_view who) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // There is no limit on attempts: each failure is reported and followed by a pause of
  // retry_delay.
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
