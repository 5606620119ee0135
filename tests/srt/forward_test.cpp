// Forwarding a connection's messages to a sink on the SRT layer's thread.

#include "srt/socket.hpp"

#include <gtest/gtest.h>
#include <srt/srt.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task.hpp"
#include "support/async_fixture.hpp"
#include "support/byte_view.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using test::bytes;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// What a forward handed over, and on which threads.
class RecordingSink final : public SrtForwardSink {
 public:
  void drained(std::span<const std::span<const std::byte>> messages) override {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) received_.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
  }
  void dropped_late(std::size_t count) override {
    std::lock_guard lock(mutex_);
    late_ += count;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t late() const {
    std::lock_guard lock(mutex_);
    return late_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::size_t late_ = 0;
};

struct Pair {
  SrtListener listener;
  SrtSocket caller;
  SrtSocket accepted;
};

awaitable<Pair> connect_pair(SrtSettings settings = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = SrtListener::open(ex, {asio::ip::address_v4::loopback(), 0}, settings);
  if (!listener) throw boost::system::system_error(listener.error());
  auto [caller, accepted] = co_await (async_srt_connect(ex, listener->local_endpoint(), settings, use_awaitable) &&
                                      listener->async_accept(use_awaitable));
  co_return Pair{std::move(*listener), std::move(caller), std::move(accepted)};
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("message " + std::to_string(i));
  return v;
}

class SrtForwardTest : public testing::AsyncTest {};

TEST_F(SrtForwardTest, EveryMessageReachesTheSinkInOrderUntilThePeerCloses) {
  // The library drops what its receiver takes later than the latency; a
  // saturated machine can hold that thread up longer than the default
  // 120 ms, and every message is what this test counts.
  SrtSettings patient;
  patient.latency_ms = 3000;
  auto pair = run(connect_pair(patient));
  auto sink = std::make_shared<RecordingSink>();
  // Queued before the forward starts, and sent while it runs.
  for (const auto& m : numbered(0, 50)) ASSERT_FALSE(pair.caller.sender().send(bytes(m)));
  std::optional<error_code> ended;
  auto forward = spawn_task(io.get_executor(), "forward", [&]() -> awaitable<void> {
    auto [ec] = co_await pair.accepted.async_forward(sink, std::chrono::microseconds(0), asio::as_tuple(use_awaitable));
    ended = ec;
  });
  for (const auto& m : numbered(50, 300)) {
    ASSERT_FALSE(pair.caller.sender().send(bytes(m)));
    if (std::stoi(m.substr(8)) % 50 == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return sink->received().size() == 300; }));
  EXPECT_EQ(sink->received(), numbered(0, 300));
  EXPECT_FALSE(forward.is_finished());

  pair.caller.close();
  ASSERT_TRUE(forward.wait_finished_for(10s));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(srt_connection_ended(*ended)) << ended->message();
  EXPECT_EQ(sink->late(), 0u);
}

TEST_F(SrtForwardTest, ACancelledForwardTakesNothingMoreAndASecondOneIsRefusedWhileItRuns) {
  auto pair = run(connect_pair());
  auto sink = std::make_shared<RecordingSink>();
  std::optional<error_code> ended;
  std::optional<error_code> second;
  auto forward = spawn_task(io.get_executor(), "forward", [&]() -> awaitable<void> {
    auto [ec] = co_await pair.accepted.async_forward(sink, std::chrono::microseconds(0), asio::as_tuple(use_awaitable));
    ended = ec;
  });
  ASSERT_FALSE(pair.caller.sender().send(bytes("before")));
  ASSERT_TRUE(eventually([&] { return sink->received().size() == 1; }));
  run([&]() -> awaitable<void> {
    auto [ec] = co_await pair.accepted.async_forward(std::make_shared<RecordingSink>(), std::chrono::microseconds(0),
                                                     asio::as_tuple(use_awaitable));
    second = ec;
  }());
  EXPECT_EQ(second, asio::error::already_started);

  forward.abort();
  ASSERT_TRUE(forward.wait_finished_for(5s));
  EXPECT_EQ(ended, asio::error::operation_aborted);

  // What comes after the cancel stays in the connection for its owner.
  ASSERT_FALSE(pair.caller.sender().send(bytes("after")));
  std::array<std::byte, 2048> buffer{};
  std::string got;
  ASSERT_TRUE(eventually([&] {
    auto r = pair.accepted.try_receive(buffer);
    if (r) got.assign(reinterpret_cast<const char*>(buffer.data()), *r);
    return r.has_value();
  }));
  EXPECT_EQ(got, "after");
  EXPECT_EQ(sink->received(), std::vector<std::string>{"before"});
}

// A relay that falls behind drops what is too old to be of use instead of
// queueing it, and says how much.
TEST_F(SrtForwardTest, MessagesOlderThanTheLimitAreDroppedAndCounted) {
  auto pair = run(connect_pair());
  // Stamped 600 ms in the past: still young enough for the sender to send
  // (it drops what is a second old), long past due at the receiver. The
  // connection must be older than the stamps, which the library cannot place
  // before its start: this waits for that, not for anything it checks.
  std::this_thread::sleep_for(1500ms);
  const int id = srt_detail::SocketAccess::state(pair.caller)->id();
  for (int i = 0; i < 5; ++i) {
    const std::string m = "stale " + std::to_string(i);
    SRT_MSGCTRL control = srt_msgctrl_default;
    control.srctime = srt_time_now() - 600'000;
    ASSERT_GT(srt_sendmsg2(id, m.data(), static_cast<int>(m.size()), &control), 0);
  }
  auto sink = std::make_shared<RecordingSink>();
  auto forward = spawn_task(io.get_executor(), "forward", [&]() -> awaitable<void> {
    co_await pair.accepted.async_forward(sink, std::chrono::milliseconds(300), asio::as_tuple(use_awaitable));
  });
  ASSERT_TRUE(eventually([&] { return sink->late() == 5; })) << sink->late();
  ASSERT_FALSE(pair.caller.sender().send(bytes("fresh")));
  ASSERT_TRUE(eventually([&] { return !sink->received().empty(); }));
  EXPECT_EQ(sink->received(), std::vector<std::string>{"fresh"});
  forward.abort();
  ASSERT_TRUE(forward.wait_finished_for(5s));
}

}  // namespace
}  // namespace vantorelle
