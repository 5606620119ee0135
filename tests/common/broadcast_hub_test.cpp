/*
 * Tests BroadcastHub: subscribers see only sends made after they subscribed, one message is shared
 * by pointer, each subscriber's queue is bounded in count and bytes with the oldest dropped and
 * one lag event giving how many, and close delivers what is held and then Closed. The fixture
 * tests await next() on a strand of a two-thread io_context while the test thread sends or
 * cancels; the last test checks that concurrent senders reach every subscriber in one order.
 */
#include "common/broadcast_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/eventually.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using Kind = BroadcastEvent::Kind;

// Renders an event as comparable text: the message itself, or a tag for lag with its skipped
// count, for closed, or for no event.
std::string text_of(const std::optional<BroadcastEvent>& e) {
  if (!e) return "<nothing>";
  switch (e->kind) {
    case Kind::Message: return *e->message;
    case Kind::Lagged: return "<lagged " + std::to_string(e->skipped) + ">";
    case Kind::Closed: return "<closed>";
  }
  return "?";
}

TEST(BroadcastHubTest, SubscribersGetOnlyWhatIsSentAfterTheySubscribed) {
  BroadcastHub hub;
  EXPECT_FALSE(hub.send("before anyone")) << "a send with no subscriber fails";
  auto early = hub.subscribe();
  EXPECT_TRUE(hub.send("one"));
  auto late = hub.subscribe();
  EXPECT_TRUE(hub.send("two"));
  EXPECT_EQ(text_of(early.try_next()), "one");
  EXPECT_EQ(text_of(early.try_next()), "two");
  EXPECT_EQ(text_of(early.try_next()), "<nothing>");
  EXPECT_EQ(text_of(late.try_next()), "two");
  EXPECT_EQ(text_of(late.try_next()), "<nothing>");
}

TEST(BroadcastHubTest, OneMessageIsSharedNotCopied) {
  BroadcastHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  auto msg = std::make_shared<const std::string>("snapshot");
  ASSERT_TRUE(hub.send(msg));
  EXPECT_EQ(a.try_next()->message.get(), msg.get());
  EXPECT_EQ(b.try_next()->message.get(), msg.get());
}

TEST(BroadcastHubTest, DroppingTheLastSubscriptionMakesSendsFail) {
  BroadcastHub hub;
  {
    auto s = hub.subscribe();
    EXPECT_EQ(hub.subscriber_count(), 1u);
    // A move keeps one subscription; only destruction lowers the count.
    BroadcastSubscription moved = std::move(s);
    EXPECT_EQ(hub.subscriber_count(), 1u);
    EXPECT_TRUE(hub.send("x"));
  }
  EXPECT_EQ(hub.subscriber_count(), 0u);
  EXPECT_FALSE(hub.send("y"));
}

TEST(BroadcastHubTest, ASubscriberThatFallsBehindLosesTheOldestAndHearsOfItOnce) {
  BroadcastHub hub;  // 64 per subscriber
  auto slow = hub.subscribe();
  auto keeping_up = hub.subscribe();
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(hub.send(std::to_string(i)));
    if (i <= 3) {
      EXPECT_EQ(text_of(keeping_up.try_next()), std::to_string(i));
    }
  }
  // At 64 per subscriber, the slow one holding all 70 drops 1 to 6, and one lag event reports 6
  // before 7 to 70.
  EXPECT_EQ(text_of(slow.try_next()), "<lagged 6>");
  for (int i = 7; i <= 70; ++i) ASSERT_EQ(text_of(slow.try_next()), std::to_string(i));
  EXPECT_EQ(text_of(slow.try_next()), "<nothing>");
  // Caught up: the next message comes with no new lag report.
  ASSERT_TRUE(hub.send("71"));
  EXPECT_EQ(text_of(slow.try_next()), "71");
  // The other subscriber's gap is its own: it took 1-3, then 4-71 overflowed by 4.
  EXPECT_EQ(text_of(keeping_up.try_next()), "<lagged 4>");
  // keeping_up held 4 to 71, 68 messages, so 4 to 7 were dropped and it resumes at 8.
  EXPECT_EQ(text_of(keeping_up.try_next()), "8");
}

TEST(BroadcastHubTest, ASubscriberHoldsABoundedNumberOfBytesButAlwaysTheNewestMessage) {
  BroadcastHub hub(64, 3000);
  auto slow = hub.subscribe();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hub.send(std::string(999, 'a' + i) + "|"));
  // Each message is 1000 bytes against a 3000-byte bound, so only the last three of ten fit and
  // seven are reported lagged.
  EXPECT_EQ(text_of(slow.try_next()), "<lagged 7>");
  for (int i = 7; i < 10; ++i) EXPECT_EQ(text_of(slow.try_next()), std::string(999, 'a' + i) + "|");
  EXPECT_EQ(text_of(slow.try_next()), "<nothing>");
  // One state larger than the whole allowance still gets through, alone.
  ASSERT_TRUE(hub.send("small"));
  ASSERT_TRUE(hub.send(std::string(5000, 'x')));
  // The 5000-byte message displaces small, so the lag is 1 and it is held alone.
  EXPECT_EQ(text_of(slow.try_next()), "<lagged 1>");
  EXPECT_EQ(text_of(slow.try_next()), std::string(5000, 'x'));
  EXPECT_EQ(text_of(slow.try_next()), "<nothing>");
}

TEST(BroadcastHubTest, ClosingDeliversWhatIsHeldThenClosed) {
  BroadcastHub hub(4);
  auto s = hub.subscribe();
  ASSERT_TRUE(hub.send("a"));
  hub.close();
  EXPECT_TRUE(hub.is_closed());
  EXPECT_FALSE(hub.send("b"));
  EXPECT_EQ(text_of(s.try_next()), "a");
  EXPECT_EQ(text_of(s.try_next()), "<closed>");
  // Closed repeats on every later read, and a subscription made after close sees it at once.
  EXPECT_EQ(text_of(s.try_next()), "<closed>");
  EXPECT_EQ(text_of(hub.subscribe().try_next()), "<closed>");
}

TEST(BroadcastHubTest, TheHubClosesWhenItsLastHandleGoes) {
  std::optional<BroadcastHub> hub(std::in_place);
  // Copies share one hub; it closes only when the last handle goes, here the move target destroyed
  // below.
  BroadcastHub copy = *hub;
  auto s = hub->subscribe();
  hub.reset();
  EXPECT_TRUE(copy.send("still open"));
  { BroadcastHub gone = std::move(copy); }
  EXPECT_EQ(text_of(s.try_next()), "still open");
  EXPECT_EQ(text_of(s.try_next()), "<closed>");
}

// Runs a coroutine that awaits `count` events on a strand of a two-thread
// runtime; the test's own thread is the sender.
class HubWaitTest : public ::testing::Test {
 protected:
  // Releasing the work guard lets run() return once queued work ends, so both threads can be
  // joined.
  ~HubWaitTest() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void start_threads() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while nothing is queued, until the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(HubWaitTest, AWaitingSubscriberWakesForEachSendFromAnotherThread) {
  BroadcastHub hub;
  auto sub = hub.subscribe();
  std::promise<std::vector<std::string>> got;
  asio::co_spawn(
      asio::make_strand(io_),
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> texts;
        for (;;) {
          // Loops until Closed, so the collected list must hold all twenty sends, in order, with
          // no lag event among them.
          BroadcastEvent e = co_await sub.next();
          if (e.kind == Kind::Closed) break;
          texts.push_back(text_of(e));
        }
        got.set_value(texts);
      },
      asio::detached);
  start_threads();
  for (int i = 0; i < 20; ++i) {
    hub.send(std::to_string(i));
    // Now and then the subscriber catches up between sends.
    if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  hub.close();
  auto f = got.get_future();
  // The ten seconds bound a hang rather than time the test.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(f.get(), expected);
}

TEST_F(HubWaitTest, CancellingAWaitThrowsAbortedAndLosesNothing) {
  BroadcastHub hub;
  auto sub = hub.subscribe();
  asio::cancellation_signal signal;
  std::promise<std::string> outcome;
  std::atomic<bool> waiting{false};
  auto strand = asio::make_strand(io_);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        try {
          waiting = true;
          co_await sub.next();
          outcome.set_value("woke");
        } catch (const boost::system::system_error& e) {
          // next() reports cancellation by throwing system_error with operation_aborted.
          outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  start_threads();
  // Once the flag is up, anything posted to the strand runs after the
  // coroutine has parked in next().
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  // Emitted on the strand, so the cancellation cannot run alongside the coroutine's own steps.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "aborted");
  // The cancelled wait took nothing: a later send is read normally.
  ASSERT_TRUE(hub.send("after"));
  EXPECT_EQ(text_of(sub.try_next()), "after");
}

TEST(BroadcastHubOrderTest, ConcurrentSendersReachEverySubscriberInOneOrder) {
  // A capacity of 10,000 exceeds the 4000 sends, so nothing is dropped and any difference between
  // subscribers could only be order.
  BroadcastHub hub(10'000);
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  auto producer = [&](char tag) {
    for (int i = 0; i < 2000; ++i) hub.send(tag + std::to_string(i));
  };
  std::thread p1(producer, 'x');
  std::thread p2(producer, 'y');
  p1.join();
  p2.join();
  std::vector<std::string> seen_a, seen_b;
  while (auto e = a.try_next()) seen_a.push_back(text_of(e));
  while (auto e = b.try_next()) seen_b.push_back(text_of(e));
  EXPECT_EQ(seen_a.size(), 4000u);
  // Both subscribers must see the same interleaving of the x and y sends.
  EXPECT_EQ(seen_a, seen_b);
}

}  // namespace
}  // namespace vantorelle
