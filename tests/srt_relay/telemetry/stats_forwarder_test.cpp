/*
 * Tests srt_stats_forwarder, which samples an SRT socket's statistics through a stats source and
 * writes them under a key into an SrtSocketStats table. Also tests rtt_whole_ms, which turns a
 * round-trip duration into whole milliseconds. Each forwarder test first connects a caller to a
 * listener on loopback inside run, then spawns one forwarder per side on its own strand, sends
 * traffic and polls the table with eventually. Closing the sockets ends the forwarders, and the
 * entries they last wrote stay in the table.
 */
#include "srt_relay/telemetry/stats_forwarder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "support/async_fixture.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Truncates rather than rounds: 1,999,500,000 ns gives 1999, and 999,999 ns gives 0; a negative
// duration gives 0 rather than a wrapped unsigned value.
TEST(RttWholeMsTest, DropsTheRest) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::uint64_t ms;
  } cases[] = {
      {1'999'500'000ns, 1999}, {999'999ns, 0}, {1'000'000ns, 1}, {0ns, 0}, {-5ms, 0}, {250ms, 250},
  };
  for (const auto& c : cases) EXPECT_EQ(rtt_whole_ms(c.rtt), c.ms) << c.rtt.count();
}

class SrtStatsForwarderTest : public testing::AsyncTest {};

TEST_F(SrtStatsForwarderTest, CopiesStatisticsEverySecondAndKeepsTheLastAfterTheClose) {
  SrtSocketStats table;
  std::atomic<bool> receiver_done{false};
  std::atomic<bool> sender_done{false};
  SrtSocket caller;
  SrtSocket accepted;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = SrtListener::open(ex, {asio::ip::address_v4::loopback(), 0}, SrtSettings{});
    // Connect and accept are awaited together with && because each waits for the other; run
    // returns only once both are done, so the sockets are set before any forwarder starts.
    auto [c, a] = co_await (async_srt_connect(ex, listener->local_endpoint(), SrtSettings{}, use_awaitable) &&
                            listener->async_accept(use_awaitable));
    caller = std::move(c);
    accepted = std::move(a);
  }());
  asio::co_spawn(make_strand(),
                 srt_stats_forwarder(accepted.stats_source(), "site-1", table, SrtStatsSide::receiving),
                 [&](std::exception_ptr) { receiver_done = true; });
  asio::co_spawn(make_strand(),
                 srt_stats_forwarder(caller.stats_source(), "push_vmix-1:1", table, SrtStatsSide::sending),
                 [&](std::exception_ptr) { sender_done = true; });
  run([&]() -> awaitable<void> {
    const std::string payload(1316, 'x');
    // 50 datagrams of 1316 bytes from caller to accepted give both forwarders traffic to sample.
    for (int i = 0; i < 50; ++i) {
      co_await caller.async_send(std::as_bytes(std::span(payload)), use_awaitable);
    }
  }());
  // One item a second: the first is there after about a second.
  EXPECT_TRUE(eventually([&] { return table.get("site-1") && table.get("push_vmix-1:1"); }));
  const auto sent = table.get("push_vmix-1:1");
  ASSERT_TRUE(sent);
  // Nothing is lost or retransmitted on loopback, and the round trip is short.
  EXPECT_EQ(sent->loss_packets, 0u);
  EXPECT_LT(sent->rtt_ms, 1000u);

  caller.close();
  // Closing the sockets is what ends both forwarders; the checks after this show their last
  // entries outlive them.
  accepted.close();
  EXPECT_TRUE(eventually([&] { return receiver_done.load() && sender_done.load(); }));
  EXPECT_TRUE(table.get("site-1"));
  EXPECT_TRUE(table.get("push_vmix-1:1"));
}

// A UDP relay between a caller and a listener that drops every tenth data
// packet on its way to the listener, so that the connection has losses and
// retransmissions to report.
class LossyPath {
 public:
  // front_ faces the caller on an ephemeral loopback port; back_ is connected to the listener, so
  // its sends go there and it receives only from there.
  LossyPath(asio::any_io_executor ex, SrtEndpoint listener)
      : front_(ex, {asio::ip::address_v4::loopback(), 0}), back_(ex, {asio::ip::address_v4::loopback(), 0}) {
    back_.connect(listener);
  }

  SrtEndpoint endpoint() const { return front_.local_endpoint(); }

  // Caller to listener: each receive stores the caller's address in caller_, which backward
  // replies to, so backward can deliver only after forward has received once. Every tenth data
  // packet is skipped, and control packets always pass.
  awaitable<void> forward() {
    std::array<unsigned char, 2048> buffer{};
    int data_packets = 0;
    for (;;) {
      const auto n = co_await front_.async_receive_from(asio::buffer(buffer), caller_, use_awaitable);
      // Data packets have the top bit of the first byte clear.
      const bool data = n > 0 && (buffer[0] & 0x80) == 0;
      if (data && ++data_packets % 10 == 0) continue;
      co_await back_.async_send(asio::buffer(buffer, n), use_awaitable);
    }
  }

  awaitable<void> backward() {
    std::array<unsigned char, 2048> buffer{};
    for (;;) {
      const auto n = co_await back_.async_receive(asio::buffer(buffer), use_awaitable);
      co_await front_.async_send_to(asio::buffer(buffer, n), caller_, use_awaitable);
    }
  }

  void close() {
    front_.close();
    back_.close();
  }

 private:
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint caller_;
};

TEST_F(SrtStatsForwarderTest, EachSideReportsItsOwnLossesAndRetransmissions) {
  SrtSocketStats table;
  auto strand = make_strand();
  // The listener and the path's sockets share one strand, so forward, backward and the listener's
  // work never run at the same time.
  auto listener = SrtListener::open(strand, {asio::ip::address_v4::loopback(), 0}, SrtSettings{});
  ASSERT_TRUE(listener);
  LossyPath path(strand, listener->local_endpoint());
  asio::co_spawn(strand, path.forward(), asio::detached);
  asio::co_spawn(strand, path.backward(), asio::detached);
  SrtSocket caller;
  SrtSocket accepted;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, a] =
        co_await (async_srt_connect(ex, path.endpoint(), SrtSettings{}, use_awaitable) && listener->async_accept(use_awaitable));
    caller = std::move(c);
    accepted = std::move(a);
  }());
  std::atomic<int> ended{0};
  asio::co_spawn(make_strand(), srt_stats_forwarder(accepted.stats_source(), "site-1", table, SrtStatsSide::receiving),
                 [&](std::exception_ptr) { ++ended; });
  asio::co_spawn(make_strand(),
                 srt_stats_forwarder(caller.stats_source(), "push_vmix-1:1", table, SrtStatsSide::sending),
                 [&](std::exception_ptr) { ++ended; });
  run([&]() -> awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const std::string payload(1316, 'x');
    std::array<std::byte, 2048> buffer{};
    // 200 sends 2 ms apart; after each one the accepted side is drained of whatever has arrived,
    // so the receive buffer does not fill while the drops produce losses and retransmissions.
    for (int i = 0; i < 200; ++i) {
      co_await caller.async_send(std::as_bytes(std::span(payload)), use_awaitable);
      while (accepted.try_receive(buffer)) {
      }
      pause.expires_after(2ms);
      co_await pause.async_wait(use_awaitable);
    }
  }());
  // Needs nonzero losses and retransmissions on both keys, so each side's entry reflects its own
  // socket's view of the dropped packets.
  auto both_counted = [&] {
    const auto r = table.get("site-1");
    const auto s = table.get("push_vmix-1:1");
    return r && s && r->loss_packets > 0 && r->retransmit_packets > 0 && s->loss_packets > 0 &&
           s->retransmit_packets > 0;
  };
  EXPECT_TRUE(eventually(both_counted));
  caller.close();
  accepted.close();
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
  // The last entries stay after the sockets are gone.
  EXPECT_TRUE(both_counted());
  path.close();
}

TEST_F(SrtStatsForwarderTest, ASourceYieldsNothingOnceItsSocketIsClosed) {
  SrtSocket caller;
  SrtSocket accepted;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = SrtListener::open(ex, {asio::ip::address_v4::loopback(), 0}, SrtSettings{});
    auto [c, a] = co_await (async_srt_connect(ex, listener->local_endpoint(), SrtSettings{}, use_awaitable) &&
                            listener->async_accept(use_awaitable));
    caller = std::move(c);
    accepted = std::move(a);
  }());
  // The source is taken while the socket is open and kept past its close; after the close sample
  // yields nothing, and so does a default-constructed source that never had a socket.
  auto source = caller.stats_source();
  EXPECT_TRUE(source.sample(SrtStatsSide::sending));
  caller.close();
  EXPECT_FALSE(source.sample(SrtStatsSide::sending));
  EXPECT_FALSE(SrtStatsSource{}.sample(SrtStatsSide::sending));
}

}  // namespace
}  // namespace vantorelle
