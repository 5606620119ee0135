// A site's encoder behind a lossy, delayed link: our own UDP relay drops a
// few per cent of the datagrams each way (singly and in bursts) and delays
// the rest. With an SRT latency of many round trips, retransmission must
// hide every loss: the station's slot listener receives each numbered
// message once and in order.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task.hpp"
#include "srt/socket.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/output.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/lossy_udp_relay.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::LossProfile;
using testing::LossyUdpRelay;
using testing::StationListener;

class LossyLinkTest : public testing::AsyncTest {
 protected:
  ~LossyLinkTest() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) t.wait_finished_for(10s);
  }

  RelayContext context() const {
    RelayContext c;
    c.telemetry = RelayTelemetry{tracker, traffic, diagnostics, srt_stats, OnAirTable{}};
    c.events = events;
    c.config = config;
    c.timings.read_late_after = testing::kPatientLateRead;
    return c;
  }

  asio::awaitable<std::pair<error_code, SrtSocket>> call(std::uint16_t port, SrtSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    const SrtEndpoint remote(asio::ip::address_v4::loopback(), port);
    auto [ec, socket] = co_await async_srt_connect(ex, remote, settings, asio::as_tuple(asio::use_awaitable));
    co_return std::pair<error_code, SrtSocket>(ec, std::move(socket));
  }

  static void send(SrtSocket& socket, const std::string& message) {
    const auto bytes = std::as_bytes(std::span(message.data(), message.size()));
    for (int attempt = 0; attempt < 5000; ++attempt) {
      const auto ec = socket.sender().send(bytes);
      if (ec != asio::error::would_block) {
        ASSERT_FALSE(ec) << ec.message();
        return;
      }
      // The send buffer is full: give the link a moment to drain it.
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the caller's send buffer never drained";
  }

  test::ScopedProgramData data;
  ConfigHandle config = std::make_shared<SharedConfig>();
  ConnectionTracker tracker;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  SrtSocketStats srt_stats;
  EventLog events;
  std::vector<TaskHandle> tasks;
};

TEST_F(LossyLinkTest, EveryMessageReachesTheStationInOrderThroughALossyDelayedLink) {
  // 20 ms each way: a round trip of about 40 ms, against two seconds of
  // latency, as sites on cellular links are often set up. That leaves room
  // for many rounds of retransmission even when the machine holds this
  // test's link back: with 400 ms (and, far more rarely, with one second) a
  // machine loaded several times over made libsrt give up on a message it
  // was still retransmitting (its too-late drop), which no relay of ours can
  // bring back.
  constexpr std::uint32_t kLatencyMs = 2000;
  const LossProfile profile{.drop_chance = 0.02, .burst_chance = 0.25, .burst_length = 6, .delay = 20ms, .seed = 14};
  constexpr int kMessages = 2000;

  Source site;
  site.id = "site-241";
  site.name = "Site 241";
  site.index = 241;
  site.protocol = Protocol::Srt;
  site.srt_latency_ms = kLatencyMs;
  Destination studio;
  studio.id = "vmix-241";
  studio.name = "Studio";
  studio.index = 241;
  studio.host = asio::ip::address_v4::loopback();
  MatrixState state;
  state.remote_sites.emplace(site.id, site);
  state.stations.push_back(studio);
  const DestinationId slot{studio.id, 1};
  state.routes[slot] = FeedSource::source(site.id);
  config = std::make_shared<SharedConfig>(std::move(state));

  StationListener listener(io.get_executor(), studio.slot_port(1), SrtSettings{});
  tasks.push_back(spawn_task(io.get_executor(), site.id, srt_source_ingest(site, context())));
  tasks.push_back(spawn_task(io.get_executor(), slot_push_key(slot), slot_push_task(slot_push_inputs(studio, 1, context()))));
  ASSERT_TRUE(eventually([&] { return listener.connected(); }, 20s));

  LossyUdpRelay link(ingest_port(site.index), profile);
  SrtSettings settings;
  settings.latency_ms = kLatencyMs;
  auto [error, caller] = run(call(link.port(), settings));
  ASSERT_FALSE(error) << error.message();

  // Warm-up messages until the whole path carries one: the ingest serves
  // the caller and the slot push has joined the site's group.
  int warm_up = 0;
  ASSERT_TRUE(eventually(
      [&] {
        send(caller, testing::tagged_datagram("W", warm_up++));
        return listener.message_count() > 0;
      },
      20s));

  // One connection to the station carries the whole stream. (A busy machine
  // may have let an earlier call time out; that one carried nothing.)
  const int station_connections = listener.accepted();
  for (int seq = 0; seq < kMessages; ++seq) {
    ASSERT_NO_FATAL_FAILURE(send(caller, testing::tagged_datagram("L", seq)));
    // Paced as a live encoder sends, not as one burst.
    std::this_thread::sleep_for(1ms);
  }
  const auto numbered = [&] {
    std::vector<int> seqs;
    for (const auto& m : listener.messages()) {
      if (m.tag.tag == "L") seqs.push_back(m.tag.seq);
    }
    return seqs;
  };
  // A live encoder never stops sending: what follows the last numbered
  // message lets the receiver see its loss, should the link drop it, and ask
  // for it again. Fillers go on until it is in.
  int filler = 0;
  eventually(
      [&] {
        send(caller, testing::tagged_datagram("T", filler++));
        return !numbered().empty() && numbered().back() == kMessages - 1;
      },
      20s);

  // Each number once, in order: the first place where that fails says how.
  const auto seqs = numbered();
  std::size_t first_wrong = 0;
  while (first_wrong < seqs.size() && seqs[first_wrong] == static_cast<int>(first_wrong)) ++first_wrong;
  EXPECT_EQ(first_wrong, static_cast<std::size_t>(kMessages))
      << seqs.size() << " numbered messages arrived of " << kMessages << "; arrival " << first_wrong << " is "
      << (first_wrong < seqs.size() ? std::to_string(seqs[first_wrong]) : std::string("missing"));
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kMessages));
  // The link really lost something: a few per cent of what crossed it.
  const double lost = static_cast<double>(link.dropped()) / static_cast<double>(link.dropped() + link.forwarded());
  EXPECT_GT(lost, 0.01) << link.dropped() << " dropped, " << link.forwarded() << " forwarded";
  EXPECT_LT(lost, 0.10) << link.dropped() << " dropped, " << link.forwarded() << " forwarded";
  EXPECT_EQ(listener.accepted(), station_connections);
  EXPECT_EQ(diagnostics.get(site.id).reconnect_count, 1u);
}

}  // namespace
}  // namespace vantorelle
