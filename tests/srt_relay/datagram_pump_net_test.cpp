// The datagram pump: fabric receivers read on the pump's threads and handed
// to their sinks there.

#include "srt_relay/datagram_pump.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/async_fixture.hpp"
#include "support/process_threads.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RecordingSink final : public DatagramSink {
 public:
  void received(std::span<const std::span<const std::byte>> datagrams) override {
    {
      std::unique_lock lock(mutex_);
      for (const auto& d : datagrams) received_.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      threads_.push_back(std::this_thread::get_id());
      ++calls_;
      in_call_ = true;
      called_.notify_all();
      // A test may hold the pump thread here.
      released_.wait(lock, [&] { return !hold_; });
      in_call_ = false;
    }
  }
  void overflowed(std::uint64_t count) override { overflowed_ += count; }
  void failed(boost::system::error_code) override {}

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    released_.notify_all();
  }
  bool wait_in_call() {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, 10s, [&] { return in_call_; });
  }
  bool in_call() const {
    std::lock_guard lock(mutex_);
    return in_call_;
  }

  std::atomic<std::uint64_t> overflowed_{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable called_;
  std::condition_variable released_;
  bool hold_ = false;
  bool in_call_ = false;
  std::size_t calls_ = 0;
  std::vector<std::string> received_;
  std::vector<std::thread::id> threads_;
};

// The pump's threads belong to the context that installed them and end with
// it; a watch that outlives the context still lets go of its group.
TEST(DatagramPumpOwnershipTest, ThePumpBelongsToItsContextAndEndsWithIt) {
  const std::size_t before = testing::thread_count();
  auto context = std::make_unique<asio::io_context>();
  install_datagram_pump(*context, 2);
  EXPECT_EQ(testing::thread_count(), before + 2);
  auto watch = watch_group(datagram_pump(context->get_executor()), MulticastGroup::site(239),
                           std::make_shared<RecordingSink>(), next_pump_lane());
  ASSERT_TRUE(watch);
  context.reset();
  EXPECT_EQ(testing::thread_count(), before);
  watch->reset();
  EXPECT_FALSE(*watch);
}

class DatagramPumpTest : public testing::AsyncTest {
 protected:
  void send(const MulticastGroup& group, const std::string& text) {
    boost::system::error_code ec;
    sender.send_to(asio::buffer(text), group.endpoint(), 0, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  asio::ip::udp::socket sender = *create_multicast_sender(io.get_executor());
  DatagramPump& pump = datagram_pump(io.get_executor());
};

TEST_F(DatagramPumpTest, DatagramsReachTheSinkInOrderAndAWatchOfTheSameLaneSharesItsThread) {
  const auto a = MulticastGroup::site(231);
  const auto b = MulticastGroup::site(232);
  auto sink_a = std::make_shared<RecordingSink>();
  auto sink_b = std::make_shared<RecordingSink>();
  const unsigned lane = next_pump_lane();
  auto watch_a = watch_group(pump, a, sink_a, lane);
  auto watch_b = watch_group(pump, b, sink_b, lane);
  ASSERT_TRUE(watch_a && watch_b);

  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) {
    sent.push_back("datagram " + std::to_string(i));
    send(a, sent.back());
    send(b, sent.back());
    // Empty datagrams are handed on as they are.
    if (i == 250) {
      send(a, "");
      sent.push_back("");
    }
  }
  ASSERT_TRUE(eventually([&] { return sink_a->received().size() == 501 && sink_b->received().size() == 500; }));
  EXPECT_EQ(sink_a->received(), sent);
  const auto threads = sink_a->threads();
  const auto other = sink_b->threads();
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
  for (const auto& t : other) EXPECT_EQ(t, threads.front());
  EXPECT_EQ(sink_a->overflowed_, 0u);
}

// Slots showing one feed share its receiver: each gets every datagram, one
// leaving does not disturb the others, and the group is joined afresh after
// the last one left.
TEST_F(DatagramPumpTest, WatchesOfOneGroupShareAReceiverAndComeAndGoIndependently) {
  const auto group = MulticastGroup::site(235);
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto watch_first = watch_group(pump, group, first, next_pump_lane());
  auto watch_second = watch_group(pump, group, second, next_pump_lane());
  ASSERT_TRUE(watch_first && watch_second);

  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back("shared " + std::to_string(i));
    send(group, sent.back());
  }
  ASSERT_TRUE(eventually([&] { return first->received().size() == 300 && second->received().size() == 300; }));
  EXPECT_EQ(first->received(), sent);
  EXPECT_EQ(second->received(), sent);
  EXPECT_EQ(first->threads().front(), second->threads().front());

  // A third watch joins late and sees only what follows; the first leaves.
  auto third = std::make_shared<RecordingSink>();
  auto watch_third = watch_group(pump, group, third, next_pump_lane());
  ASSERT_TRUE(watch_third);
  watch_first->reset();
  send(group, "after");
  ASSERT_TRUE(eventually([&] { return second->received().size() == 301 && third->received().size() == 1; }));
  EXPECT_EQ(third->received(), std::vector<std::string>{"after"});
  // Nothing shows a delivery that did not happen: the watch that left is
  // looked at a while after the others had the datagram.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first->received().size(), 300u);

  watch_second->reset();
  watch_third->reset();
  auto again = std::make_shared<RecordingSink>();
  auto watch_again = watch_group(pump, group, again, next_pump_lane());
  ASSERT_TRUE(watch_again);
  send(group, "rejoined");
  ASSERT_TRUE(eventually([&] { return again->received().size() == 1; }));
  EXPECT_EQ(third->received().size(), 1u);
}

// An in-process publisher hands what it sends straight to the group's
// watches, on its own thread and once (the copy on the network is not read
// again); when it goes, the watches read the network again.
TEST_F(DatagramPumpTest, ALocalPublisherFeedsTheWatchesItselfUntilItGoes) {
  const auto group = MulticastGroup::site(236);
  auto early = std::make_shared<RecordingSink>();
  auto watch_early = watch_group(pump, group, early, next_pump_lane());
  ASSERT_TRUE(watch_early);
  send(group, "from the network");
  ASSERT_TRUE(eventually([&] { return early->received().size() == 1; }));

  const auto publish = [&](LocalPublisher& publisher, const std::string& text) {
    // As a fabric publisher does: on the network, then to the watches.
    send(group, text);
    const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(text.data()), text.size());
    publisher.hand_to_watches(std::span(&datagram, 1));
  };
  auto publisher = publish_locally(pump, group);
  auto late = std::make_shared<RecordingSink>();
  auto watch_late = watch_group(pump, group, late, next_pump_lane());
  ASSERT_TRUE(watch_late);
  for (int i = 0; i < 100; ++i) publish(publisher, "local " + std::to_string(i));
  // Delivered before hand_to_watches() returned, on this thread.
  EXPECT_EQ(early->received().size(), 101u);
  EXPECT_EQ(late->received().size(), 100u);
  EXPECT_EQ(late->threads().front(), std::this_thread::get_id());
  // The copies on the network must not come in as well; nothing marks their
  // absence, so the watches are looked at a while later.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(early->received().size(), 101u) << "a datagram arrived twice";
  EXPECT_EQ(late->received().back(), "local 99");

  publisher.reset();
  send(group, "network again");
  ASSERT_TRUE(eventually([&] { return late->received().size() == 101u; }));
  EXPECT_EQ(late->received().back(), "network again");
  EXPECT_NE(late->threads().back(), std::this_thread::get_id());

  // A publisher with no watches, and watches that come and go under it.
  watch_early->reset();
  watch_late->reset();
  auto alone = publish_locally(pump, group);
  publish(alone, "to nobody");
  auto joined = std::make_shared<RecordingSink>();
  auto watch_joined = watch_group(pump, group, joined, next_pump_lane());
  ASSERT_TRUE(watch_joined);
  publish(alone, "to one");
  EXPECT_EQ(joined->received(), std::vector<std::string>{"to one"});
}

TEST_F(DatagramPumpTest, ResetWaitsForTheCallInProgressAndNoCallFollows) {
  const auto group = MulticastGroup::site(233);
  auto sink = std::make_shared<RecordingSink>();
  auto watch = watch_group(pump, group, sink, next_pump_lane());
  ASSERT_TRUE(watch);
  auto witness = std::make_shared<RecordingSink>();
  auto watch_witness = watch_group(pump, group, witness, next_pump_lane());
  ASSERT_TRUE(watch_witness);
  sink->hold(true);
  send(group, "first");
  ASSERT_TRUE(sink->wait_in_call());

  auto reset = std::async(std::launch::async, [&] { watch->reset(); });
  EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout) << "the watch went while its sink ran";
  sink->hold(false);
  reset.get();
  send(group, "after");
  // Another watch of the group has the datagram; the one that went must not
  // get it, a moment later or ever.
  ASSERT_TRUE(eventually([&] { return witness->received() == std::vector<std::string>{"first", "after"}; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->received(), std::vector<std::string>{"first"});
}

// A sink that cannot keep up loses the newest datagrams once the receive
// buffer is full, and the count of them is reported; nothing queues without
// bound.
TEST_F(DatagramPumpTest, AReceiverThatOverflowsSaysHowManyItLost) {
  const auto group = MulticastGroup::site(234);
  auto sink = std::make_shared<RecordingSink>();
  auto watch = watch_group(pump, group, sink, next_pump_lane());
  ASSERT_TRUE(watch);
  sink->hold(true);
  send(group, "first");
  ASSERT_TRUE(sink->wait_in_call());
  // Far more than the receive buffer holds while the sink is held.
  const std::string payload(1316, 'x');
  const int sent = 8000;
  for (int i = 0; i < sent; ++i) send(group, payload);
  sink->hold(false);
  // The count of drops comes with the datagrams that arrive after them.
  ASSERT_TRUE(eventually([&] { return sink->received().size() > 1000u; }));
  // Until the burst has drained, a datagram sent may be lost as well: one
  // more is sent each time round until one gets through.
  unsigned laters = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto got = sink->received();
        if (got.back() == "later") return true;
        send(group, "later");
        ++laters;
        return false;
      },
      10s, 50ms));
  ASSERT_TRUE(eventually([&] { return sink->received().size() + sink->overflowed_.load() == sent + 1u + laters; }))
      << sink->received().size() << " received, " << sink->overflowed_.load() << " lost, " << laters << " sent after";
  EXPECT_GT(sink->overflowed_.load(), 0u);
  EXPECT_GT(sink->received().size(), 1000u);
}

}  // namespace
}  // namespace vantorelle
