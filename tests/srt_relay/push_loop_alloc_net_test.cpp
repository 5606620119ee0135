// Counts the heap allocations of the threads that run a push loop while it
// forwards a steady feed, and then the slate beside a silent route: the
// loop's own task thread and the datagram pump's threads, which forward the
// datagrams.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/push_loop.hpp"
#include "srt_relay/routing.hpp"
#include "support/allocation_counter.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/peer_process.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class PushLoopAllocationTest : public testing::AsyncTest {};

// Switches counting on or off on whichever pump thread delivers to it, as the
// test asks; it allocates nothing itself.
class CountingSwitch final : public DatagramSink {
 public:
  explicit CountingSwitch(const std::atomic<bool>& counting) : counting_(counting) {}
  void received(std::span<const std::span<const std::byte>>) override {
    testing::count_allocations_on_this_thread(counting_.load());
  }
  void overflowed(std::uint64_t) override {}
  void failed(boost::system::error_code) override {}

 private:
  const std::atomic<bool>& counting_;
};

TEST_F(PushLoopAllocationTest, ForwardingADatagramAllocatesNothingOnceWarm) {
  MatrixState state;
  for (std::uint32_t index : {241u, 242u}) {
    Source s;
    s.id = "site-" + std::to_string(index);
    s.index = index;
    state.remote_sites.emplace(s.id, s);
  }
  state.routes[DestinationId{"vmix-241", 1}] = FeedSource::source("site-241");
  auto config = std::make_shared<SharedConfig>(std::move(state));

  // The SRT library grows a connection's send buffer while the station
  // reads slowly, as it may on a loaded machine; that is the library's
  // memory, sized by the peer's pace. What is counted is the relay's path.
  testing::ignore_allocations_inside("libsrt");
  auto feed = std::make_unique<testing::FabricPublisher>(MulticastGroup::site(241), "A", 2ms);
  testing::FabricPublisher slate(MulticastGroup::slate(), "S", 2ms);
  testing::StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});

  // The loop gets a thread of its own, so that everything counted there is
  // the loop's doing. The route lookup runs once per turn on that thread and
  // switches counting on or off as the test asks.
  std::atomic<bool> counting{false};
  std::atomic<long> turns{0};
  RouteLookup route = [config, &counting, &turns] {
    testing::count_allocations_on_this_thread(counting.load());
    turns.fetch_add(1);
    return slot_feed_address(*config, DestinationId{"vmix-241", 1});
  };
  PushLoopOptions options;
  options.traffic_key = "push_vmix-241:1";
  // Stands for the 5 s of silence before the slate.
  options.feed_stale_after = 1s;
  TrafficStats traffic = options.traffic;
  asio::io_context loop_io;
  auto work = asio::make_work_guard(loop_io);
  std::thread loop_thread([&] { loop_io.run(); });
  const auto port = station.port();
  auto body = [port, route = std::move(route), options = std::move(options)]() mutable -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const SrtEndpoint to(asio::ip::address_v4::loopback(), port);
    const SrtSettings settings;
    auto connection = co_await async_srt_connect(ex, to, settings, asio::use_awaitable);
    auto ended = co_await run_push_loop(connection, std::move(route), std::move(options));
    (void)ended;
  };
  auto task = spawn_task(loop_io.get_executor(), "push loop", std::move(body));

  // A switch on every pump thread (there are never more threads than lanes
  // tried here), fed by the slate, which goes on in both measurements.
  std::vector<DatagramWatch> switches;
  for (unsigned lane = 0; lane < 8; ++lane) {
    auto w = watch_group(datagram_pump(loop_io.get_executor()), MulticastGroup::slate(), std::make_shared<CountingSwitch>(counting), lane);
    ASSERT_TRUE(w);
    switches.push_back(std::move(*w));
  }

  const auto measure = [&](const char* what) {
    const auto sent_to_station = station.message_count();
    const long turns_before = turns.load();
    testing::reset_counted_allocations();
    counting.store(true);
    // Counted over a few turns and a few hundred datagrams forwarded, about
    // two seconds' worth.
    const bool enough = eventually(
        [&] { return turns.load() - turns_before >= 8 && station.message_count() - sent_to_station > 400; }, 30s);
    counting.store(false);
    const long counted_turns = turns.load() - turns_before;
    std::printf("%s: %ld turns, %zu datagrams, %ld allocations\n", what, counted_turns,
                station.message_count() - sent_to_station, testing::counted_allocations());
    EXPECT_TRUE(enough) << what;
    EXPECT_EQ(testing::counted_allocations(), 0) << what;
    if (testing::counted_allocations() != 0) testing::print_first_counted_allocation();
  };

  // The routed feed flows.
  ASSERT_TRUE(eventually([&] { return traffic.get("push_vmix-241:1").packets_total >= 500; }));
  measure("routed feed");

  // The feed goes silent: once it is stale both groups are waited on.
  feed.reset();
  ASSERT_TRUE(eventually(
      [&] {
        const auto m = station.messages();
        return m.size() > 200 && m.back().tag.tag == "S" && m[m.size() - 200].tag.tag == "S";
      },
      20s));
  // The slate's first second may still grow the SRT library's buffers.
  const auto warming = station.message_count();
  ASSERT_TRUE(eventually([&] { return station.message_count() >= warming + 500; }));
  measure("slate beside a silent route");

  switches.clear();
  task.abort();
  ASSERT_TRUE(task.wait_finished_for(5s));
  work.reset();
  loop_thread.join();
}

}  // namespace
}  // namespace vantorelle
