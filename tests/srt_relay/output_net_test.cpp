// A station's outputs against real peers on 127.0.0.1: station listeners
// that record who calls and what arrives, a live MPEG-TS stream from ffmpeg
// and numbered datagrams on the loopback groups.

#include "srt_relay/output.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <stdexcept>
#include <thread>

#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/records.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DatagramCollector;
using testing::FabricPublisher;
using testing::PeerProcess;
using testing::StationListener;
using Clock = std::chrono::steady_clock;
using test::count_events;
using test::count_log_lines_containing;
using test::has_event;
using test::site_id;
using test::site_record;
using test::station_id;

Destination station(std::uint32_t index, std::string name = "Studio") {
  Destination d;
  d.id = station_id(index);
  d.name = std::move(name);
  d.index = index;
  d.host = asio::ip::address_v4::loopback();
  return d;
}

// The first message from `from` on whose tag is `tag`.
std::optional<std::size_t> first_tagged(const std::vector<testing::StationMessage>& messages, const std::string& tag,
                                        std::size_t from = 0) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].tag.tag == tag) return i;
  }
  return std::nullopt;
}

class StationOutputTest : public testing::AsyncTest {
 protected:
  StationOutputTest() {
    tables.tracker = tracker;
    tables.traffic = traffic;
    tables.diagnostics = diagnostics;
    tables.srt_stats = srt_stats;
  }

  ~StationOutputTest() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) t.wait_finished_for(10s);
  }

  void configure(MatrixState state) { config = std::make_shared<SharedConfig>(std::move(state)); }

  // A UDP station sending to `port` from site `source`, configured with the
  // sites `sites`.
  Destination configure_udp_station(std::uint32_t index, std::uint16_t port, std::uint32_t source,
                                    std::initializer_list<std::uint32_t> sites) {
    MatrixState state;
    for (const auto n : sites) state.remote_sites.emplace(site_id(n), site_record(n));
    auto decoder = station(index);
    decoder.protocol = Protocol::UdpMpegTs;
    decoder.dest_port = port;
    decoder.source = FeedSource::source(site_id(source));
    state.stations.push_back(decoder);
    configure(std::move(state));
    return decoder;
  }

  // An SRT station `index` whose first slot is routed to site `index`, alone
  // in the configuration.
  Destination configure_slot_routed_to_its_site(std::uint32_t index) {
    MatrixState state;
    state.remote_sites.emplace(site_id(index), site_record(index));
    const auto studio = station(index);
    state.stations.push_back(studio);
    configure(std::move(state));
    route(DestinationId{studio.id, 1}, FeedSource::source(site_id(index)));
    return studio;
  }

  // The relays' context: the fixture's tables, events, configuration and
  // timings.
  RelayContext context() const {
    RelayContext c;
    c.telemetry = tables;
    c.events = events;
    c.config = config;
    c.timings = timings;
    c.timings.read_late_after = testing::kPatientLateRead;
    return c;
  }

  void route(const DestinationId& slot, FeedSource feed) {
    config->write([&](MatrixState& s) { s.routes[slot] = std::move(feed); });
  }

  TaskHandle start_slot_push(const Destination& d, std::uint32_t slot) {
    auto inputs = slot_push_inputs(d, slot, context());
    auto body = slot_push_task(std::move(inputs));
    tasks.push_back(spawn_task(io.get_executor(), slot_push_key(DestinationId{d.id, slot}), std::move(body)));
    return tasks.back();
  }

  test::ScopedProgramData data;
  ConfigHandle config = std::make_shared<SharedConfig>();
  RelayTimings timings;
  ConnectionTracker tracker;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  SrtSocketStats srt_stats;
  EventLog events;
  RelayTelemetry tables;
  std::vector<TaskHandle> tasks;
};

TEST_F(StationOutputTest, ASlotPushDeliversALiveMpegTsStreamUnderItsStreamIdAndFollowsAReroute) {
  MatrixState state;
  state.remote_sites.emplace(site_id(231), site_record(231));
  state.remote_sites.emplace(site_id(232), site_record(232));
  const auto studio = station(231);
  state.stations.push_back(studio);
  configure(std::move(state));
  const DestinationId slot{studio.id, 1};
  route(slot, FeedSource::source(site_id(231)));

  // The slot port of station 231 without port settings: 12000 + 10 x 231 + 1.
  StationListener listener(io.get_executor(), 14311, SrtSettings{}, std::nullopt, true);
  PeerProcess camera({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                      "testsrc=size=320x240:rate=25", "-t", "60", "-c:v", "mpeg2video", "-b:v", "800k", "-g", "25",
                      "-f", "mpegts", MulticastGroup::site(231).udp_url() + "?localaddr=127.0.0.1&pkt_size=1316"});
  start_slot_push(studio, 1);

  const std::string key = "push_vmix-231:1";
  ASSERT_TRUE(eventually([&] { return listener.message_count() >= 300; }, 20s));
  EXPECT_EQ(listener.calls(), (std::vector<std::optional<std::string>>{key}));
  EXPECT_TRUE(tracker.is_connected(key));
  const auto counted = traffic.get(key);
  EXPECT_TRUE(counted.connected_since.has_value());
  EXPECT_GE(counted.packets_total, 300u);
  EXPECT_EQ(diagnostics.get(key).reconnect_count, 1u);
  EXPECT_TRUE(diagnostics.get(key).last_connected.has_value());
  EXPECT_TRUE(eventually([&] { return srt_stats.get(key).has_value(); }));

  // What arrived is MPEG-TS that ffprobe reads.
  const auto capture = data.base() / "station.ts";
  test::write_file(capture, listener.captured());
  const auto probe_out = data.base() / "probe.txt";
  {
    PeerProcess probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                       "stream=codec_name,nb_read_frames", "-of", "default=nw=1", "-o", probe_out.string(),
                       capture.string()});
    ASSERT_TRUE(eventually([&] { return !probe.running(); }, 30s));
  }
  const auto probed = test::read_file(probe_out);
  EXPECT_NE(probed.find("codec_name=mpeg2video\n"), std::string::npos) << probed;
  const auto frames = probed.find("nb_read_frames=");
  ASSERT_NE(frames, std::string::npos) << probed;
  EXPECT_GE(std::stoi(probed.substr(frames + 15)), 50) << probed;

  // Rerouting the connected slot: the new site arrives without a new call.
  FabricPublisher other(MulticastGroup::site(232), "B");
  const std::size_t before = listener.message_count();
  const auto rerouted_at = Clock::now();
  route(slot, FeedSource::source(site_id(232)));
  ASSERT_TRUE(eventually([&] { return first_tagged(listener.messages(), "B", before).has_value(); }));
  const auto messages = listener.messages();
  const auto first_b = *first_tagged(messages, "B", before);
  std::printf("reroute followed after %lld ms (SRT latency included)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(messages[first_b].at - rerouted_at).count()));
  EXPECT_LT(messages[first_b].at - rerouted_at, 2s);
  EXPECT_EQ(listener.accepted(), 1);
  EXPECT_EQ(count_log_lines_containing("push call"), 0u);
}

TEST_F(StationOutputTest, AnUnroutedSlotPushStaysConnectedAndSilentAndCallsAgainAfterTheRetryDelayOnceTheStationCloses) {
  FabricPublisher slate(MulticastGroup::slate(), "S");
  MatrixState state;
  const auto studio = station(233);
  state.stations.push_back(studio);
  configure(std::move(state));
  // Short stand-ins for the 5 s after which a silent feed gets the slate and
  // the 2 s pause before a new call.
  timings.feed_stale_after = 300ms;
  timings.retry_delay = 500ms;
  StationListener listener(io.get_executor(), studio.slot_port(2), SrtSettings{});
  start_slot_push(studio, 2);
  const std::string key = "push_vmix-233:2";

  ASSERT_TRUE(eventually([&] { return tracker.is_connected(key); }));
  // Nothing can show that something was not sent: the slot is watched for
  // several times the silence after which a routed slot would get the slate.
  std::this_thread::sleep_for(4 * timings.feed_stale_after);
  EXPECT_EQ(listener.message_count(), 0u) << "an unrouted slot never gets the slate";
  EXPECT_TRUE(tracker.is_connected(key));
  EXPECT_EQ(traffic.get(key).packets_total, 0u);
  EXPECT_TRUE(traffic.get(key).connected_since.has_value());

  listener.close_connection();
  ASSERT_TRUE(eventually([&] { return !tracker.is_connected(key); }));
  // The diagnostics are the bookkeeping's last step, a moment after the tracker.
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_disconnected.has_value(); }));
  EXPECT_FALSE(traffic.get(key).connected_since.has_value());
  ASSERT_TRUE(eventually([&] {
    return listener.accepted() == 2 && tracker.is_connected(key) && diagnostics.get(key).reconnect_count == 2;
  }));
  // Both times are the relay's own, so a slow test thread cannot shorten
  // the gap between them.
  const auto booked = diagnostics.get(key);
  ASSERT_TRUE(booked.last_connected && booked.last_disconnected);
  EXPECT_GE(*booked.last_connected - *booked.last_disconnected, timings.retry_delay)
      << "called again before the pause";
  EXPECT_FALSE(diagnostics.get(key).last_error.has_value()) << "an ended connection is no error";
  EXPECT_EQ(count_log_lines_containing("push call"), 0u);
}

// The slot shows the slate from the routed feed's silence until it delivers
// again; the table says so while, and only while, slate datagrams go out.
TEST_F(StationOutputTest, ASlotPushSaysWhileTheSlateIsOnAirInPlaceOfItsSilentFeed) {
  const auto studio = configure_slot_routed_to_its_site(239);
  timings.feed_stale_after = 300ms;
  const OnAirTable& on_air = tables.on_air;
  const std::string key = "push_vmix-239:1";
  auto feed = std::make_unique<FabricPublisher>(MulticastGroup::site(239), "A");
  auto slate = std::make_unique<FabricPublisher>(MulticastGroup::slate(), "S");
  StationListener listener(io.get_executor(), studio.slot_port(1), SrtSettings{});
  auto task = start_slot_push(studio, 1);
  ASSERT_TRUE(eventually([&] { return first_tagged(listener.messages(), "A").has_value(); }));
  EXPECT_FALSE(on_air.on_slate(key));

  // The site goes silent: the slate goes out, and the table says so.
  feed.reset();
  ASSERT_TRUE(eventually([&] { return on_air.on_slate(key); }));
  const std::size_t seen = listener.message_count();
  ASSERT_TRUE(eventually([&] { return first_tagged(listener.messages(), "S", seen).has_value(); }));

  // The site is back: off the slate.
  feed = std::make_unique<FabricPublisher>(MulticastGroup::site(239), "A");
  ASSERT_TRUE(eventually([&] { return !on_air.on_slate(key); }));

  // Silent again with no slate publisher: nothing goes out, so no slate is
  // on air, whatever the push stands ready to send.
  feed.reset();
  ASSERT_TRUE(eventually([&] { return on_air.on_slate(key); }));
  slate.reset();
  ASSERT_TRUE(eventually([&] { return !on_air.on_slate(key); }));
  slate = std::make_unique<FabricPublisher>(MulticastGroup::slate(), "S");
  ASSERT_TRUE(eventually([&] { return on_air.on_slate(key); }));

  // A push stopped while the slate is on air leaves no slate behind it.
  task.abort();
  ASSERT_TRUE(task.wait_finished_for(5s));
  EXPECT_FALSE(on_air.on_slate(key));
}

TEST_F(StationOutputTest, TheProgramOutPullRepublishesTheStationsOutputOnItsGroupWithEvents) {
  auto studio = station(234, "Studio B");
  const auto port = testing::free_udp_port();
  studio.program_out_port_override = port;
  StationListener listener(io.get_executor(), port, SrtSettings{}, "P");
  auto reader = DatagramCollector::join(MulticastGroup::program_out(234));
  ProgramOutInputs inputs{studio, context()};
  auto body = program_out_pull(std::move(inputs));
  tasks.push_back(spawn_task(io.get_executor(), "program_out_vmix-234", std::move(body)));
  const std::string key = "program_out_vmix-234";

  ASSERT_TRUE(eventually([&] { return reader->count() >= 100; }));
  // Calls name no stream id. A call may have timed out on a busy machine
  // and been made again; that is the relay doing its job.
  const auto calls = listener.calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call, std::nullopt);
  EXPECT_TRUE(has_event(events, "Program-out for Studio B connected"));
  EXPECT_TRUE(tracker.is_connected(key));
  EXPECT_GE(traffic.get(key).packets_total, reader->count() - 5);
  EXPECT_EQ(diagnostics.get(key).reconnect_count, 1u);
  EXPECT_TRUE(eventually([&] { return srt_stats.get(key).has_value(); }));
  int previous = -1;
  for (const auto& d : reader->arrivals()) {
    ASSERT_EQ(d.tag.tag, "P");
    if (previous >= 0) {
      EXPECT_EQ(d.tag.seq, previous + 1);
    }
    previous = d.tag.seq;
  }

  listener.close_connection();
  ASSERT_TRUE(eventually([&] { return has_event(events, "Program-out for Studio B disconnected"); }));
  EXPECT_FALSE(tracker.is_connected(key));
  // The diagnostics are the bookkeeping's last step, a moment after the event.
  EXPECT_TRUE(eventually([&] { return diagnostics.get(key).last_disconnected.has_value(); }));
  // The pull calls again after its pause; on a busy machine a call may time
  // out once first.
  ASSERT_TRUE(eventually([&] { return count_events(events, "Program-out for Studio B connected") == 2; },
                         2 * (kSrtConnectTimeout + timings.retry_delay)));
  // The call is complete on the caller's side before the listener takes it
  // from its backlog.
  EXPECT_TRUE(eventually([&] { return listener.accepted() >= 2; }));
  // An ended connection is no failure: the only lines a pull may write here
  // are calls that a busy machine let time out.
  EXPECT_EQ(count_log_lines_containing("program-out"), count_log_lines_containing("program-out call to "));
}

TEST_F(StationOutputTest, TheUdpOutputFollowsTheStationsSourceFromOneSocket) {
  FabricPublisher a(MulticastGroup::site(235), "A");
  FabricPublisher b(MulticastGroup::site(236), "B");
  auto sink = DatagramCollector::bind_loopback();
  // From a silent site first.
  auto decoder = configure_udp_station(235, sink->port(), 237, {235, 236, 237});
  auto inputs = udp_output_inputs(decoder, context());
  ASSERT_TRUE(inputs.has_value());
  auto body = udp_output_task(std::move(*inputs));
  tasks.push_back(spawn_task(io.get_executor(), "output_vmix-235", std::move(body)));

  const auto set_source = [&](FeedSource feed) {
    config->write([&](MatrixState& s) { s.stations.front().source = std::move(feed); });
  };

  // Waiting on a silent group does not keep it from following the source.
  ASSERT_TRUE(eventually([&] { return testing::udp_bound(MulticastGroup::site(237).port); }));
  EXPECT_EQ(sink->count(), 0u);
  const auto first_change = Clock::now();
  set_source(FeedSource::source(site_id(235)));
  ASSERT_TRUE(eventually([&] { return sink->count() >= 50; }));
  EXPECT_LT(sink->arrivals().front().at - first_change, 2s);
  set_source(FeedSource::source(site_id(236)));
  const auto changed_at = Clock::now();
  std::optional<std::size_t> first_b;
  ASSERT_TRUE(eventually([&] {
    const auto got = sink->arrivals();
    for (std::size_t i = 0; i < got.size() && !first_b; ++i) {
      if (got[i].tag.tag == "B") first_b = i;
    }
    return first_b.has_value() && got.size() > *first_b + 50;
  }));
  EXPECT_LT(sink->arrivals()[*first_b].at - changed_at, 2s);
  // The station sees one sender throughout.
  const auto received = sink->arrivals();
  for (std::size_t i = *first_b; i < received.size(); ++i) {
    EXPECT_EQ(received[i].tag.tag, "B") << "at " << i;
  }
  for (const auto& d : received) EXPECT_EQ(d.from, received.front().from);

  set_source(FeedSource::none());
  ASSERT_TRUE(eventually([&] { return !testing::udp_bound(MulticastGroup::site(236).port); }))
      << "the source's group is still read with no source";
  // Anything numbered from here on was published after the output stopped
  // reading; for a few turns (one each 250 ms) none of it may come out.
  const int a_from = a.sent();
  const int b_from = b.sent();
  const std::size_t settled = sink->count();
  std::this_thread::sleep_for(4 * RelayTimings{}.route_check);
  for (const auto& d : sink->arrivals()) {
    EXPECT_FALSE((d.tag.tag == "A" && d.tag.seq >= a_from) || (d.tag.tag == "B" && d.tag.seq >= b_from))
        << "datagram " << d.tag.tag << " " << d.tag.seq << " sent with no source";
  }

  // Back on a source: same socket, same port.
  set_source(FeedSource::source(site_id(235)));
  ASSERT_TRUE(eventually([&] { return sink->count() > settled + 20; }));
  EXPECT_EQ(sink->arrivals().back().from, received.front().from);
  EXPECT_FALSE(tasks.back().is_finished());
}

// A UDP output keeps no connection, so what it sends is the only fact to
// show: it reads as sending while datagrams go out, counts exactly what the
// station got, and goes idle once its feed falls silent or the task ends.
TEST_F(StationOutputTest, TheUdpOutputCountsWhatItSendsAndReadsIdleOnceNothingGoesOut) {
  auto sink = DatagramCollector::bind_loopback();
  auto decoder = configure_udp_station(238, sink->port(), 238, {238});
  RelayContext c = context();
  c.timings.udp_silence = 300ms;
  auto inputs = udp_output_inputs(decoder, c);
  ASSERT_TRUE(inputs.has_value());
  auto body = udp_output_task(std::move(*inputs));
  tasks.push_back(spawn_task(io.get_executor(), "output_vmix-238", std::move(body)));
  const std::string key = "output_vmix-238";

  {
    FabricPublisher feed(MulticastGroup::site(238), "A");
    // A batch is counted once it has gone out: the station may have it a
    // moment before the count does.
    ASSERT_TRUE(eventually([&] { return sink->count() >= 50 && traffic.get(key).packets_total >= 50; }));
    EXPECT_TRUE(traffic.get(key).connected_since.has_value());
    EXPECT_EQ(tables.on_air.feed(key), FeedSource::source(site_id(238)));
    // The spell is booked as the key's connection, with no connection flag.
    EXPECT_EQ(diagnostics.get(key).reconnect_count, 1u);
    EXPECT_FALSE(tracker.is_connected(key));
  }
  ASSERT_TRUE(eventually([&] { return !traffic.get(key).connected_since.has_value(); }));
  EXPECT_TRUE(diagnostics.get(key).last_disconnected.has_value());
  const auto idle = traffic.get(key);
  ASSERT_TRUE(eventually([&] { return sink->count() == idle.packets_total; }))
      << "counted " << idle.packets_total << ", received " << sink->count();
  std::uint64_t bytes = 0;
  for (const auto& d : sink->received()) bytes += d.bytes.size();
  EXPECT_EQ(idle.bytes_total, bytes);

  // Stopped while sending: never left reading as sending.
  FabricPublisher again(MulticastGroup::site(238), "B");
  ASSERT_TRUE(eventually([&] { return traffic.get(key).connected_since.has_value(); }));
  tasks.back().abort();
  ASSERT_TRUE(tasks.back().wait_finished_for(10s));
  EXPECT_FALSE(traffic.get(key).connected_since.has_value());
  EXPECT_EQ(tables.on_air.feed(key), FeedSource::none()) << "an ended output carries nothing";
}

// A station's UDP port for a flood: counts the datagrams of each tag, and
// keeps none (a flood would fill memory within seconds).
class TagTally {
 public:
  TagTally() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("tally socket");
    }
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] {
      std::array<char, 2048> buffer{};
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        const auto tag = testing::parse_tagged(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (tag && tag->tag == "A") a_.fetch_add(1);
        if (tag && tag->tag == "B") b_.fetch_add(1);
      }
    });
  }
  TagTally(const TagTally&) = delete;
  TagTally& operator=(const TagTally&) = delete;
  ~TagTally() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::uint64_t a() const { return a_.load(); }
  std::uint64_t b() const { return b_.load(); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> a_{0};
  std::atomic<std::uint64_t> b_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The group is read on a pump thread that a flood keeps busy without a
// pause, while the output's task replaces the watch: the change still
// reaches the station at once, and the old group stops.
TEST_F(StationOutputTest, TheUdpOutputFollowsARouteChangeWhileItsSourceFloods) {
  TagTally tally;
  auto decoder = configure_udp_station(239, tally.port(), 239, {239, 240});
  auto inputs = udp_output_inputs(decoder, context());
  ASSERT_TRUE(inputs.has_value());
  auto body = udp_output_task(std::move(*inputs));
  tasks.push_back(spawn_task(io.get_executor(), "output_vmix-239", std::move(body)));

  // As fast as the publisher can send.
  FabricPublisher flood(MulticastGroup::site(239), "A", 0ms);
  FabricPublisher b(MulticastGroup::site(240), "B");
  ASSERT_TRUE(eventually([&] { return tally.a() >= 1000; }));
  config->write([&](MatrixState& s) { s.stations.front().source = FeedSource::source(site_id(240)); });
  ASSERT_TRUE(eventually([&] { return tally.b() >= 20; }))
      << tally.a() << " datagrams of the flood and " << tally.b() << " of the new source arrived";
  // What the old watch sent is in the station's buffer by now; after it,
  // nothing more of the flood.
  const auto flood_total = tally.a();
  ASSERT_TRUE(eventually([&] { return tally.b() >= 40; }));
  EXPECT_EQ(tally.a(), flood_total) << "the flood still reaches the station";
  EXPECT_FALSE(tasks.back().is_finished());
}

// A receive that fails is said under the output's key, and the source is
// read afresh after the retry delay; the station gets nothing in between.
TEST_F(StationOutputTest, TheUdpOutputSaysWhenItsSourceFailsAndReadsItAgainAfterThePause) {
  vantorelle::test::clear_log();
  auto sink = DatagramCollector::bind_loopback();
  auto decoder = configure_udp_station(241, sink->port(), 241, {241});
  RelayContext c = context();
  c.timings.retry_delay = 400ms;
  c.timings.udp_silence = 10s;
  // The next read after `fail` is raised fails as a socket whose peer
  // refused a datagram does; the descriptors stay the pump's own.
  auto fail = std::make_shared<std::atomic<bool>>(false);
  c.udp_receive_fault = [fail]() -> boost::system::error_code {
    if (fail->exchange(false)) return {ECONNREFUSED, boost::system::system_category()};
    return {};
  };
  auto inputs = udp_output_inputs(decoder, c);
  ASSERT_TRUE(inputs.has_value());
  auto body = udp_output_task(std::move(*inputs));
  tasks.push_back(spawn_task(io.get_executor(), "output_vmix-241", std::move(body)));
  const std::string key = "output_vmix-241";

  FabricPublisher feed(MulticastGroup::site(241), "A");
  ASSERT_TRUE(eventually([&] { return sink->count() >= 20; }));
  fail->store(true);
  const std::string text = "UDP output for vmix-241 failed to receive from its source: Connection refused";
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_error == text; }))
      << diagnostics.get(key).last_error.value_or("no error");
  EXPECT_EQ(count_log_lines_containing(text), 1u);
  const std::size_t at_failure = sink->count();
  ASSERT_TRUE(eventually([&] { return sink->count() > at_failure + 20; })) << "the source is not read again";

  // The pause shows as the one long gap in what the station got.
  const auto got = sink->arrivals();
  Clock::duration longest{};
  for (std::size_t i = 1; i < got.size(); ++i) longest = std::max(longest, got[i].at - got[i - 1].at);
  EXPECT_GE(longest, c.timings.retry_delay);
  EXPECT_FALSE(tasks.back().is_finished());
}

TEST_F(StationOutputTest, AStationThatIsDownIsCalledAgainEveryTwoSecondsWithoutBusyWaiting) {
  MatrixState state;
  const auto studio = station(237);
  state.stations.push_back(studio);
  configure(std::move(state));
  const std::string key = "push_vmix-237:1";
  const std::string failure = "push call to 127.0.0.1:14371 failed: ";

  const auto cpu_before = testing::process_cpu_time();
  const auto wall_before = Clock::now();
  start_slot_push(studio, 1);
  std::vector<UtcTime> failures;
  // Each call waits out its connect time-out before it fails.
  ASSERT_TRUE(eventually(
      [&] {
        const auto at = diagnostics.get(key).last_error_at;
        if (at && (failures.empty() || failures.back() != *at)) failures.push_back(*at);
        return failures.size() >= 2;
      },
      3 * (kSrtConnectTimeout + timings.retry_delay), 50ms));
  const std::chrono::duration<double> wall = Clock::now() - wall_before;
  const auto cpu = testing::process_cpu_time() - cpu_before;
  std::printf("%zu failed calls in %.1f s, %.2f s of CPU; last: %s\n", failures.size(), wall.count(), cpu.count(),
              diagnostics.get(key).last_error.value_or("").c_str());

  // A failed call has waited out its connect time-out; the pause comes on
  // top of it.
  EXPECT_GE(failures[1] - failures[0], kSrtConnectTimeout + timings.retry_delay - 100ms)
      << "called again before the 2 s pause";
  EXPECT_LT(cpu.count(), 0.25 * wall.count()) << "the retries spin";
  const auto last_error = diagnostics.get(key).last_error.value_or("");
  EXPECT_EQ(last_error.rfind(failure, 0), 0u) << last_error;
  // A station that stays down fills no log: the same failure is written
  // once a minute at most.
  EXPECT_EQ(count_log_lines_containing(failure), 1u);
  EXPECT_FALSE(tracker.is_connected(key));

  // The station comes up: the next call reaches it.
  StationListener listener(io.get_executor(), 14371, SrtSettings{});
  // (The diagnostics are the connect bookkeeping's last step.)
  ASSERT_TRUE(eventually([&] { return listener.accepted() == 1 && diagnostics.get(key).reconnect_count == 1; },
                         kSrtConnectTimeout + timings.retry_delay + 5s));
  EXPECT_TRUE(tracker.is_connected(key));
}

TEST_F(StationOutputTest, APassphraseTheStationRefusesOrThatIsOutOfRangeNeverGivesALink) {
  struct Case {
    const char* name;
    std::optional<std::string> station_passphrase;
    std::string push_passphrase;
    const char* error;  // the error's text, when fixed by us
    // Each case calls a slot of its own: a call of an earlier case the SRT
    // library is still winding down (for a while on a busy machine) never
    // reaches a later case's listener.
    unsigned slot;
  } cases[] = {
      {"wrong passphrase", "station-secret-0001", "not-the-station-secret", nullptr, 1},
      {"9 bytes, station unencrypted", std::nullopt, "ninechars", "passphrase must be 10 to 79 bytes", 2},
      {"80 bytes, station unencrypted", std::nullopt, std::string(80, 'p'), "passphrase must be 10 to 79 bytes", 3},
  };
  MatrixState state;
  auto studio = station(239);
  state.stations.push_back(studio);
  configure(std::move(state));
  timings.retry_delay = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "push_vmix-239:" + std::to_string(c.slot);
    SrtSettings listen;
    listen.passphrase = c.station_passphrase;
    StationListener listener(io.get_executor(), studio.slot_port(c.slot), listen);
    studio.srt_passphrase = c.push_passphrase;
    diagnostics.remove(key);
    auto task = start_slot_push(studio, c.slot);

    // A call may take its whole connect time-out to fail.
    ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_error.has_value(); }, 2 * kSrtConnectTimeout));
    const auto error = *diagnostics.get(key).last_error;
    const std::string prefix = "push call to 127.0.0.1:" + std::to_string(studio.slot_port(c.slot)) + " failed: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size());
    if (c.error) {
      EXPECT_EQ(error.substr(prefix.size()), c.error);
    }
    EXPECT_EQ(error.find(c.push_passphrase), std::string::npos);
    if (c.station_passphrase) {
      EXPECT_EQ(error.find(*c.station_passphrase), std::string::npos);
    }
    // A call after the failed one ends the same way, and no link was made in
    // between.
    const auto first_failure = diagnostics.get(key).last_error_at;
    ASSERT_TRUE(
        eventually([&] { return diagnostics.get(key).last_error_at != first_failure; }, 2 * kSrtConnectTimeout));
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_FALSE(tracker.is_connected(key));
    if (!c.station_passphrase) {
      EXPECT_TRUE(listener.calls().empty()) << "a call left with a bad passphrase";
    }
    task.abort();
    ASSERT_TRUE(task.wait_finished_for(5s));
  }
  const auto log = vantorelle::test::log_text();
  for (const auto& c : cases) {
    EXPECT_EQ(log.find(c.push_passphrase), std::string::npos);
    if (c.station_passphrase) {
      EXPECT_EQ(log.find(*c.station_passphrase), std::string::npos);
    }
  }
  EXPECT_GE(count_log_lines_containing("push call to 127.0.0.1:"), 3u);
}

// a datagram longer than the connection can send was taken for a
// dropped station: the push called again and again, nothing said, the slot
// Offline. Its own publishers no longer publish such datagrams, but another
// program on the fabric may.
TEST_F(StationOutputTest, ADatagramTheConnectionRefusesIsDroppedAndSaidAndTheConnectionGoesOn) {
  vantorelle::test::clear_log();
  const auto studio = configure_slot_routed_to_its_site(239);
  StationListener listener(io.get_executor(), studio.slot_port(1), SrtSettings{});
  FabricPublisher feed(MulticastGroup::site(239), "A");
  start_slot_push(studio, 1);
  const std::string key = "push_vmix-239:1";
  ASSERT_TRUE(eventually([&] { return listener.message_count() >= 20; }));

  auto other_program = create_multicast_sender(io.get_executor());
  ASSERT_TRUE(other_program);
  const std::string too_long(1456, 'L');
  const auto send_too_long = [&] {
    other_program->send_to(asio::buffer(too_long), MulticastGroup::site(239).endpoint());
  };
  send_too_long();
  const std::string reason = "Operation not supported: message is too large to send (at most 1316 bytes)";
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_error.has_value(); }));
  EXPECT_EQ(diagnostics.get(key).last_error, "dropped 1 datagram the SRT connection refused: " + reason);
  const std::string line = "push to 127.0.0.1:" + std::to_string(studio.slot_port(1)) +
                           ": dropped datagrams the SRT connection refused: " + reason;
  EXPECT_EQ(vantorelle::test::log_lines(), std::vector<std::string>{line});

  // Again: recorded again (a second after the first at the soonest), and
  // logged once in the minute.
  const auto first_said = *diagnostics.get(key).last_error_at;
  send_too_long();
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_error_at != first_said; }));
  EXPECT_EQ(diagnostics.get(key).last_error, "dropped 1 datagram the SRT connection refused: " + reason);
  EXPECT_EQ(vantorelle::test::log_lines(), std::vector<std::string>{line});

  // The station keeps its one connection and the feed.
  const auto before = listener.message_count();
  ASSERT_TRUE(eventually([&] { return listener.message_count() >= before + 20; }));
  EXPECT_EQ(listener.accepted(), 1);
  EXPECT_TRUE(tracker.is_connected(key));
  EXPECT_EQ(diagnostics.get(key).reconnect_count, 1u);
  for (const auto& m : listener.messages()) EXPECT_EQ(m.tag.tag, "A");
}

TEST_F(StationOutputTest, AbortingAConnectedSlotPushReleasesEverythingAtOnceAndBooksNothing) {
  FabricPublisher feed(MulticastGroup::site(238), "A");
  const auto studio = configure_slot_routed_to_its_site(238);
  StationListener listener(io.get_executor(), studio.slot_port(1), SrtSettings{});
  const auto idle_tasks = live_task_count(io);
  auto task = start_slot_push(studio, 1);
  const std::string key = "push_vmix-238:1";
  ASSERT_TRUE(eventually([&] { return listener.message_count() >= 50 && srt_stats.get(key).has_value(); }));

  task.abort();
  ASSERT_TRUE(task.wait_finished_for(2s));
  // Its statistics forwarder is gone with it, and the station sees the end.
  EXPECT_TRUE(eventually([&] { return live_task_count(io) == idle_tasks; }, 2s));
  EXPECT_TRUE(eventually([&] { return !listener.connected(); }, 5s));
  // An abort books no disconnect: whoever stopped the push clears its key.
  EXPECT_TRUE(tracker.is_connected(key));
  EXPECT_TRUE(traffic.get(key).connected_since.has_value());
  EXPECT_FALSE(diagnostics.get(key).last_disconnected.has_value());

  // The key is free for a new push at once.
  start_slot_push(studio, 1);
  EXPECT_TRUE(eventually([&] { return listener.accepted() == 2; }));
}

}  // namespace
}  // namespace vantorelle
