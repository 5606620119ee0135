// The return multiplexer on its real port 5000, with sites calling it: our
// own SRT callers that keep every message with its arrival time, and
// srt-live-transmit as a real site; numbered datagrams or a live ffmpeg
// stream on the loopback groups stand in for feeds and the slate.

#include "srt_relay/return_feed.hpp"

#include "common/named_task_registry.hpp"
#include "common/repeated_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/records.hpp"
#include "support/scoped_program_data.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::DatagramCollector;
using testing::FabricPublisher;
using testing::PeerProcess;
using Clock = std::chrono::steady_clock;
using test::count_log_lines;
using test::count_log_lines_containing;
using test::site_id;
using test::site_record;

struct Message {
  std::string bytes;
  Clock::time_point at;
};

std::string tag_of(const std::string& bytes) {
  const auto t = testing::parse_tagged(bytes);
  return t ? t->tag : std::string("?");
}

// A site calling port 5000 with a stream id (or none), keeping what it is
// sent. Hanging up (or dropping it) closes the connection.
class ReturnCaller {
 public:
  ReturnCaller(const asio::any_io_executor& executor, std::optional<std::string> stream_id,
               std::optional<std::string> passphrase = std::nullopt)
      : shared_(std::make_shared<Shared>()) {
    SrtSettings settings;
    settings.stream_id = std::move(stream_id);
    settings.passphrase = std::move(passphrase);
    auto body = [shared = shared_, settings]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      const SrtEndpoint port_5000(asio::ip::address_v4::loopback(), kReturnListenPort);
      auto [ec, socket] = co_await async_srt_connect(ex, port_5000, settings, asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(shared->mutex);
        shared->outcome = ec;
        shared->connected_at = Clock::now();
      }
      if (ec) co_return;
      std::array<std::byte, 2048> buffer{};
      for (;;) {
        auto [error, length] = co_await socket.async_receive(buffer, asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(shared->mutex);
        if (error) {
          shared->ended = true;
          co_return;
        }
        shared->messages.push_back({std::string(reinterpret_cast<const char*>(buffer.data()), length), Clock::now()});
      }
    };
    task_ = spawn_task(executor, "return caller", std::move(body));
  }
  ReturnCaller(const ReturnCaller&) = delete;
  ReturnCaller& operator=(const ReturnCaller&) = delete;
  ~ReturnCaller() { hang_up(); }

  // The result of the call, once it has one.
  std::optional<error_code> outcome() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->outcome;
  }
  // Waits for the result of the call.
  error_code await_outcome() const {
    EXPECT_TRUE(testing::AsyncTest::eventually([&] { return outcome().has_value(); }, 15s));
    return outcome().value_or(error_code(asio::error::timed_out));
  }
  Clock::time_point connected_at() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connected_at;
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->messages;
  }
  std::size_t count(const std::string& tag) const {
    const auto all = messages();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Message& m) { return tag_of(m.bytes) == tag; }));
  }
  // Whether the connection ended from the gateway's side.
  bool ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
  }
  void hang_up() {
    task_.abort();
    EXPECT_TRUE(task_.wait_finished_for(10s));
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::optional<error_code> outcome;
    Clock::time_point connected_at;
    std::vector<Message> messages;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
  TaskHandle task_;
};

// The index of the first message from `from` on with the tag.
std::optional<std::size_t> first_with_tag(const std::vector<Message>& messages, const std::string& tag,
                                          std::size_t from = 0) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (tag_of(messages[i].bytes) == tag) return i;
  }
  return std::nullopt;
}

class ReturnFeedNetTest : public testing::AsyncTest {
 protected:
  ReturnFeedNetTest() {
    auto made = ThumbnailService::create(processes, data.base() / "thumbnails", 1);
    EXPECT_TRUE(made);
    if (made) thumbnails = std::move(*made);
    // A feed's thumbnail is waited for here: at the gateway's lowest CPU
    // class a saturated machine would not let it start or end in any time.
    thumbnails.cpu_priority = CpuPriority::normal;
  }

  ~ReturnFeedNetTest() override {
    for (auto& m : multiplexers) m.abort();
    feeds.stop_all();
    EXPECT_TRUE(abort_all_tasks_and_wait(io, 10s));
  }

  void add_site(std::uint32_t index) {
    config->write([&](MatrixState& s) {
      s.remote_sites.emplace(site_id(index), site_record(index));
      s.return_routes[site_id(index)] = FeedSource::none();
    });
  }
  void route_return(std::uint32_t index, FeedSource feed) {
    config->write([&](MatrixState& s) { s.return_routes[site_id(index)] = std::move(feed); });
  }

  TaskHandle start_multiplexer(RelayTimings timings = {}) {
    RelayContext context;
    context.timings = timings;
    context.telemetry.traffic = traffic;
    context.telemetry.diagnostics = diagnostics;
    context.telemetry.srt_stats = srt_stats;
    context.telemetry.on_air = on_air;
    context.events = events;
    context.config = config;
    auto body = return_multiplexer(context, thumbnails, feeds);
    multiplexers.push_back(spawn_task(io.get_executor(), std::string(kReturnMultiplexerKey), std::move(body)));
    return multiplexers.back();
  }

  bool has_event(const std::string& message) const {
    const auto all = events.snapshot();
    return std::any_of(all.begin(), all.end(), [&](const EventEntry& e) { return e.message == message; });
  }

  test::ScopedProgramData data;
  ConfigHandle config = std::make_shared<SharedConfig>();
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  SrtSocketStats srt_stats;
  OnAirTable on_air;
  NamedTaskRegistry processes{io.get_executor()};
  ThumbnailService thumbnails{{}, processes};
  std::vector<TaskHandle> multiplexers;
  // Where the multiplexer runs the return feeds.
  NamedTaskRegistry feeds{io.get_executor()};
};

TEST_F(ReturnFeedNetTest, AnUnroutedSiteGetsTheSlateFiveSecondsInThenItsRouteThenTheSlateAgainAtOnce) {
  add_site(251);
  add_site(252);
  FabricPublisher slate(MulticastGroup::slate(), "S");
  FabricPublisher feed(MulticastGroup::site(252), "A");
  auto mirror = DatagramCollector::join(MulticastGroup::return_feed(251));
  start_multiplexer();

  ReturnCaller caller(io.get_executor(), "return_site_251");
  ASSERT_EQ(caller.await_outcome(), error_code());
  const std::string key = "return_site-251";
  ASSERT_TRUE(eventually([&] { return has_event("Return feed for Site 251 connected"); }));
  // The tables follow the event; the diagnostics come last.
  EXPECT_TRUE(eventually([&] { return diagnostics.get(key).reconnect_count == 1u; }));
  EXPECT_TRUE(traffic.get(key).connected_since.has_value());
  EXPECT_FALSE(on_air.on_slate(key)) << "the slate is not on air before it starts";

  // Nothing is routed: the slate, and only 5 s after the connection began.
  ASSERT_TRUE(eventually([&] { return caller.count("S") >= 20; }, 15s));
  // ... which the feed says within a turn.
  EXPECT_TRUE(eventually([&] { return on_air.on_slate(key); }));
  auto messages = caller.messages();
  EXPECT_GE(messages.front().at - caller.connected_at(), 4900ms);
  for (const auto& m : messages) EXPECT_EQ(tag_of(m.bytes), "S");
  EXPECT_EQ(traffic.get(key).packets_total, 0u) << "slate datagrams are never counted";

  // Routed: the feed follows without a new call.
  route_return(251, FeedSource::source(site_id(252)));
  ASSERT_TRUE(eventually([&] { return caller.count("A") >= 50; }));
  EXPECT_TRUE(eventually([&] { return !on_air.on_slate(key); }));

  // Unrouted again: the slate comes back at once, not after 5 s.
  const std::size_t before = caller.messages().size();
  const auto unrouted_at = Clock::now();
  route_return(251, FeedSource::none());
  ASSERT_TRUE(eventually([&] { return first_with_tag(caller.messages(), "S", before).has_value(); }));
  messages = caller.messages();
  EXPECT_LT(messages[*first_with_tag(messages, "S", before)].at - unrouted_at, 3s);
  EXPECT_TRUE(eventually([&] { return on_air.on_slate(key); }));

  // Once the slate runs again no routed datagram is in flight: the traffic
  // counts exactly the routed datagrams the site got.
  ASSERT_TRUE(eventually([&] { return traffic.get(key).packets_total == caller.count("A"); }))
      << traffic.get(key).packets_total << " counted, " << caller.count("A") << " received";
  const std::size_t routed = caller.count("A");
  EXPECT_EQ(traffic.get(key).packets_total, routed);
  EXPECT_EQ(traffic.get(key).bytes_total, routed * 1316);
  EXPECT_FALSE(caller.ended());
  EXPECT_TRUE(eventually([&] { return srt_stats.get(key).has_value(); }));

  // The return group carried both what was routed and the slate.
  const auto mirrored = mirror->received();
  EXPECT_TRUE(std::any_of(mirrored.begin(), mirrored.end(), [](const auto& d) { return tag_of(d.bytes) == "A"; }));
  EXPECT_TRUE(std::any_of(mirrored.begin(), mirrored.end(), [](const auto& d) { return tag_of(d.bytes) == "S"; }));

  // The site hangs up: the feed ends and books the disconnect.
  caller.hang_up();
  ASSERT_TRUE(eventually([&] { return has_event("Return feed for Site 251 disconnected"); }));
  EXPECT_TRUE(eventually([&] { return !on_air.on_slate(key); })) << "an ended feed sends no slate";
  EXPECT_FALSE(traffic.get(key).connected_since.has_value());
  EXPECT_EQ(traffic.get(key).packets_total, routed) << "counters stay after the connection";
  EXPECT_TRUE(diagnostics.get(key).last_disconnected.has_value());
  EXPECT_FALSE(diagnostics.get(key).last_error.has_value());
  EXPECT_EQ(count_log_lines_containing("return"), 0u) << "a return feed logs nothing";

  // Calling again is a new connection with fresh counters.
  ReturnCaller again(io.get_executor(), "return_site_251");
  ASSERT_EQ(again.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).reconnect_count == 2; }));
  EXPECT_EQ(traffic.get(key).packets_total, 0u);
}

TEST_F(ReturnFeedNetTest, ARealSiteGetsLiveVideoWhoseThumbnailIsTakenAndRemovedWhenItHangsUp) {
  add_site(253);
  add_site(254);
  route_return(253, FeedSource::source(site_id(254)));
  PeerProcess camera({"ffmpeg", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                      "testsrc=size=320x240:rate=25", "-t", "120", "-c:v", "mpeg2video", "-b:v", "800k", "-g", "25",
                      "-f", "mpegts", MulticastGroup::site(254).udp_url() + "?localaddr=127.0.0.1&pkt_size=1316"});
  auto site_out = DatagramCollector::bind_loopback();
  start_multiplexer();

  const std::string key = "return_site-253";
  const auto picture = data.base() / "thumbnails" / "return_site-253.jpg";
  {
    PeerProcess site_peer({"srt-live-transmit", "-q", "-loglevel:fatal",
                           "srt://127.0.0.1:5000?streamid=return_site_253",
                           "udp://127.0.0.1:" + std::to_string(site_out->port())});
    ASSERT_TRUE(eventually([&] { return site_out->count() >= 200; }, 20s));
    EXPECT_TRUE(has_event("Return feed for Site 253 connected"));
    EXPECT_TRUE(processes.is_running("thumb-return_site-253"));
    EXPECT_TRUE(eventually([&] { return srt_stats.get(key).has_value(); }));

    // The thumbnail reads the return group, so a picture of the feed
    // appears while the site is connected.
    // (A picture read while FFmpeg writes it shows no size yet.)
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(picture); }, 30s));
    std::string probed;
    EXPECT_TRUE(eventually(
        [&] {
          probed = testing::probe_streams(picture);
          return probed.find("codec_name=mjpeg|codec_type=video|width=320|height=240") != std::string::npos;
        },
        20s))
        << probed;

    // What the site received is the live stream, whole.
    const auto capture = data.base() / "site.ts";
    {
      std::ofstream out(capture, std::ios::binary);
      for (const auto& d : site_out->received()) out << d.bytes;
    }
    const auto received = testing::probe_streams(capture);
    EXPECT_NE(received.find("codec_name=mpeg2video|codec_type=video|width=320|height=240"), std::string::npos)
        << received;
  }

  // The site is gone: the feed ends, its thumbnail stops and its picture goes.
  ASSERT_TRUE(eventually([&] { return has_event("Return feed for Site 253 disconnected"); }, 30s));
  EXPECT_FALSE(processes.is_running("thumb-return_site-253"));
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_FALSE(traffic.get(key).connected_since.has_value());
  EXPECT_GE(traffic.get(key).packets_total, 200u);
  EXPECT_TRUE(diagnostics.get(key).last_disconnected.has_value());
  EXPECT_TRUE(srt_stats.get(key).has_value()) << "the last statistics stay";
}

TEST_F(ReturnFeedNetTest, CallersThatNameNoSiteAreRefusedWithReasonOneAndLoggedEscaped) {
  add_site(255);
  start_multiplexer();
  struct Case {
    const char* what;
    std::optional<std::string> stream_id;
    std::string shown;
  };
  const Case cases[] = {
      {"control characters and quotes", "return_site_255\x01\x1b[2J\"\\",
       "\"return_site_255\\u{1}\\u{1b}[2J\\\"\\\\\""},
      {"no stream id", std::nullopt, "(none)"},
      {"capital letters", "RETURN_SITE_255", "\"RETURN_SITE_255\""},
      {"a zero in front", "return_site_0255", "\"return_site_0255\""},
      {"index zero", "return_site_0", "\"return_site_0\""},
      {"trailing blank", "return_site_255 ", "\"return_site_255 \""},
      {"the key's hyphen", "return_site-255", "\"return_site-255\""},
  };
  const auto line_of = [](const Case& c) {
    return "return connection rejected: no source matches stream_id " + c.shown + " (caller 127.0.0.1)";
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ReturnCaller caller(io.get_executor(), c.stream_id);
    EXPECT_EQ(caller.await_outcome(), srt_rejection(srt_user_reject_reason(1)));
    // Once, also when the caller repeated its handshake; past the callers
    // the log names one by one, summarised: at once the first time, then
    // once a minute.
    if (i < RepeatedLines::kCallersRemembered) {
      EXPECT_EQ(count_log_lines(line_of(c)), 1u);
    }
  }
  EXPECT_EQ(count_log_lines("1 more rejected return connection from 1 address (the latest: " +
                        line_of(cases[RepeatedLines::kCallersRemembered]) + ")"),
            1u);
  EXPECT_EQ(count_log_lines_containing("return connection"), RepeatedLines::kCallersRemembered + 1)
      << vantorelle::test::log_text();
  const std::string log = vantorelle::test::log_text();
  EXPECT_EQ(log.find('\x01'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // Refusals are recorded nowhere else.
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_EQ(diagnostics.get("return_site-255"), EndpointDiagnosticsEntry{});
  EXPECT_EQ(diagnostics.get("return_multiplexer"), EndpointDiagnosticsEntry{});

  // The site's own stream id is still taken.
  ReturnCaller right(io.get_executor(), "return_site_255");
  EXPECT_EQ(right.await_outcome(), error_code());
  EXPECT_TRUE(eventually([&] { return has_event("Return feed for Site 255 connected"); }));
}

TEST_F(ReturnFeedNetTest, ASiteAddedLaterIsMatchedAndOneDeletedWhileConnectedKeepsItsFeedOnTheSlate) {
  start_multiplexer();
  FabricPublisher slate(MulticastGroup::slate(), "S");
  FabricPublisher feed(MulticastGroup::site(257), "B");
  add_site(256);
  add_site(257);
  route_return(256, FeedSource::source(site_id(257)));

  ReturnCaller caller(io.get_executor(), "return_site_256");
  ASSERT_EQ(caller.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return caller.count("B") >= 20; }));

  // Edits and deletion do not reach the connection: it goes on with the
  // slate (the route went with the site) under the name it connected with.
  config->write([](MatrixState& s) { s.remote_sites.at(site_id(256)).name = "Renamed"; });
  const std::size_t before = caller.messages().size();
  config->write([](MatrixState& s) {
    s.remote_sites.erase(site_id(256));
    s.return_routes.erase(site_id(256));
  });
  ASSERT_TRUE(eventually([&] { return first_with_tag(caller.messages(), "S", before).has_value(); }));
  // A second's watch: nothing but the slate may follow its first datagram.
  std::this_thread::sleep_for(1s);
  const auto messages = caller.messages();
  const auto first_slate = *first_with_tag(messages, "S", before);
  for (std::size_t i = first_slate; i < messages.size(); ++i) EXPECT_EQ(tag_of(messages[i].bytes), "S");
  EXPECT_FALSE(caller.ended());

  // A deleted site is not matched any more.
  ReturnCaller stale(io.get_executor(), "return_site_256");
  EXPECT_EQ(stale.await_outcome(), srt_rejection(srt_user_reject_reason(1)));

  caller.hang_up();
  EXPECT_TRUE(eventually([&] { return has_event("Return feed for Site 256 disconnected"); }));
  EXPECT_FALSE(has_event("Return feed for Renamed disconnected"));
}

TEST_F(ReturnFeedNetTest, WhenPort5000IsTakenTheFailureIsRecordedForEverySiteAndTheMultiplexerEnds) {
  add_site(258);
  add_site(259);
  struct Case {
    const char* what;
    bool by_another_program;
  };
  std::size_t failures = 0;
  for (const Case c : {Case{"another program", true}, Case{"a running multiplexer", false}}) {
    SCOPED_TRACE(c.what);
    std::optional<asio::ip::udp::socket> other;
    TaskHandle first;
    if (c.by_another_program) {
      // The SRT library lets go of the port of an earlier test's sockets a
      // little after they closed.
      ASSERT_TRUE(eventually([&] {
        asio::ip::udp::socket s(io, asio::ip::udp::v4());
        error_code ec;
        s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kReturnListenPort), ec);
        if (!ec) other.emplace(std::move(s));
        return !ec;
      }));
    } else {
      first = start_multiplexer();
      ReturnCaller probe(io.get_executor(), "return_site_258");
      ASSERT_EQ(probe.await_outcome(), error_code()) << "the first multiplexer serves";
    }
    diagnostics.remove("return_multiplexer");
    diagnostics.remove("return_site-258");
    diagnostics.remove("return_site-259");

    auto second = start_multiplexer();
    ASSERT_TRUE(second.wait_finished_for(10s)) << "a failed bind ends the multiplexer";
    const auto lines = test::log_lines();
    const std::string prefix = "return multiplexer listener failed to bind port 5000: ";
    const auto line = std::find_if(lines.rbegin(), lines.rend(),
                                   [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(line, lines.rend());
    const std::string error = line->substr(prefix.size());
    if (c.by_another_program) {
      EXPECT_EQ(error, "Address already in use");
    }
    EXPECT_FALSE(error.empty());
    const std::string recorded = "listener failed to bind port 5000: " + error;
    for (const char* key : {"return_multiplexer", "return_site-258", "return_site-259"}) {
      EXPECT_EQ(diagnostics.get(key).last_error, recorded) << key;
      EXPECT_TRUE(diagnostics.get(key).last_error_at.has_value()) << key;
    }
    EXPECT_EQ(count_log_lines_containing("failed to bind"), ++failures) << "one line per failed start, no retry";

    if (!c.by_another_program) {
      // The first multiplexer is untouched by the second one's failure.
      ReturnCaller still(io.get_executor(), "return_site_259");
      EXPECT_EQ(still.await_outcome(), error_code());
      first.abort();
      EXPECT_TRUE(first.wait_finished_for(10s));
    }
  }
}

TEST_F(ReturnFeedNetTest, StoppingTheMultiplexerLeavesRunningFeedsAloneAndAnAbortSkipsTheClosingSteps) {
  add_site(260);
  add_site(261);
  route_return(260, FeedSource::source(site_id(261)));
  FabricPublisher feed(MulticastGroup::site(261), "C");
  auto multiplexer = start_multiplexer();

  ReturnCaller caller(io.get_executor(), "return_site_260");
  ASSERT_EQ(caller.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return caller.count("C") >= 20; }));

  multiplexer.abort();
  ASSERT_TRUE(multiplexer.wait_finished_for(10s));
  const std::size_t at_stop = caller.count("C");
  ASSERT_TRUE(eventually([&] { return caller.count("C") >= at_stop + 100; }));
  EXPECT_FALSE(caller.ended());
  EXPECT_FALSE(has_event("Return feed for Site 260 disconnected"));

  // Ending every task (as the runtime does when it shuts down) ends the
  // feed too, without its disconnect bookkeeping.
  ASSERT_TRUE(abort_all_tasks_and_wait(io, 10s));
  EXPECT_FALSE(has_event("Return feed for Site 260 disconnected"));
  EXPECT_TRUE(traffic.get("return_site-260").connected_since.has_value());
  EXPECT_FALSE(diagnostics.get("return_site-260").last_disconnected.has_value());
}

// Two receivers of one site's return feed used to knock each other off for
// ever: each call replaced the running feed, and the replaced receiver called
// again. Now both are served, the return group carries the feed once, the
// traffic is not restarted by the second, each connection books its own
// events, and the thumbnail stays until the last one ends.
TEST_F(ReturnFeedNetTest, TwoReceiversOfOneSiteAreBothServedAndShareOneMirrorCountersAndThumbnail) {
  add_site(248);
  add_site(247);
  route_return(248, FeedSource::source(site_id(247)));
  FabricPublisher feed(MulticastGroup::site(247), "A");
  auto mirror = DatagramCollector::join(MulticastGroup::return_feed(248));
  start_multiplexer();
  const std::string key = "return_site-248";

  ReturnCaller first(io.get_executor(), "return_site_248");
  ASSERT_EQ(first.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return first.count("A") >= 20; }));
  const auto since = traffic.get(key).connected_since;
  ASSERT_TRUE(since.has_value());
  const std::uint64_t packets_before = traffic.get(key).packets_total;

  ReturnCaller second(io.get_executor(), "return_site_248");
  ASSERT_EQ(second.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).reconnect_count == 2; }));
  const std::size_t mirrored_before = mirror->received().size();
  const std::size_t first_at = first.count("A");

  // Both get the feed steadily, side by side.
  ASSERT_TRUE(eventually([&] { return second.count("A") >= 200 && first.count("A") >= first_at + 200; }, 15s));
  EXPECT_FALSE(first.ended());
  EXPECT_FALSE(second.ended());
  EXPECT_EQ(count_log_lines_containing("replaces"), 0u);
  EXPECT_EQ(count_log_lines_containing("return"), 0u) << "return feeds log nothing";
  const auto all_events = events.snapshot();
  EXPECT_EQ(std::count_if(all_events.begin(), all_events.end(),
                          [](const EventEntry& e) { return e.message == "Return feed for Site 248 connected"; }),
            2);
  EXPECT_TRUE(feeds.is_running(key));

  // The second receiver restarted nothing: same connection time, counters
  // that only grew.
  EXPECT_EQ(traffic.get(key).connected_since, since);
  EXPECT_GE(traffic.get(key).packets_total, packets_before);

  // The return group carried each datagram of the feed once.
  const auto copies = [&](std::size_t from) {
    const auto got = mirror->received();
    std::map<int, int> seen;
    for (std::size_t i = from; i < got.size(); ++i) {
      if (got[i].tag.tag == "A") ++seen[got[i].tag.seq];
    }
    return seen;
  };
  {
    const auto seen = copies(mirrored_before);
    EXPECT_GE(seen.size(), 100u);
    for (const auto& [seq, n] : seen) ASSERT_EQ(n, 1) << "datagram " << seq << " mirrored " << n << " times";
  }

  // The first hangs up: its own disconnect is booked; the other goes on,
  // with the thumbnail, the mirror and the connection time it had.
  first.hang_up();
  ASSERT_TRUE(eventually([&] { return has_event("Return feed for Site 248 disconnected"); }));
  const std::size_t mirrored_at_hang_up = mirror->received().size();
  const std::size_t second_at = second.count("A");
  ASSERT_TRUE(eventually([&] { return second.count("A") >= second_at + 100; }));
  EXPECT_TRUE(eventually([&] { return copies(mirrored_at_hang_up).size() >= 100; })) << "the mirror goes on";
  EXPECT_TRUE(processes.is_running("thumb-return_site-248"));
  EXPECT_EQ(traffic.get(key).connected_since, since);
  EXPECT_FALSE(second.ended());

  // The last one hangs up: the site's feed is over.
  second.hang_up();
  ASSERT_TRUE(eventually([&] {
    const auto now = events.snapshot();
    return std::count_if(now.begin(), now.end(), [](const EventEntry& e) {
             return e.message == "Return feed for Site 248 disconnected";
           }) == 2;
  }));
  EXPECT_FALSE(processes.is_running("thumb-return_site-248"));
  EXPECT_FALSE(traffic.get(key).connected_since.has_value());
  EXPECT_TRUE(eventually([&] { return !feeds.is_running(key); }));

  // A later call starts the site's feed afresh.
  ReturnCaller again(io.get_executor(), "return_site_248");
  ASSERT_EQ(again.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return again.count("A") >= 20; }));
  EXPECT_TRUE(processes.is_running("thumb-return_site-248"));
  EXPECT_NE(traffic.get(key).connected_since, since);

  // Stopping the site's key ends every connection it has (an abort: no
  // closing steps).
  ReturnCaller also(io.get_executor(), "return_site_248");
  ASSERT_EQ(also.await_outcome(), error_code());
  ASSERT_TRUE(eventually([&] { return also.count("A") >= 20; }));
  auto stopped = feeds.take(key);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->wait_finished_for(10s));
  EXPECT_TRUE(eventually([&] { return again.ended() && also.ended(); }, 15s));
  const auto at_end = events.snapshot();
  EXPECT_EQ(std::count_if(at_end.begin(), at_end.end(),
                          [](const EventEntry& e) { return e.message == "Return feed for Site 248 disconnected"; }),
            2);
}

// Two real receivers (srt-live-transmit, which decoders behave like) on the
// slate: both receive steadily, neither knocks the other off.
TEST_F(ReturnFeedNetTest, TwoRealReceiversOnTheSlateBothReceiveSteadily) {
  add_site(246);
  FabricPublisher slate(MulticastGroup::slate(), "S");
  RelayTimings timings;
  timings.feed_stale_after = 300ms;
  start_multiplexer(timings);
  const std::string key = "return_site-246";

  std::vector<std::unique_ptr<DatagramCollector>> outs;
  std::vector<std::unique_ptr<PeerProcess>> receivers;
  for (int i = 0; i < 2; ++i) {
    outs.push_back(DatagramCollector::bind_loopback());
    receivers.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
        "srt-live-transmit", "-q", "-loglevel:fatal", "srt://127.0.0.1:5000?streamid=return_site_246",
        "udp://127.0.0.1:" + std::to_string(outs.back()->port())}));
  }
  ASSERT_TRUE(eventually([&] { return outs[0]->count() >= 50 && outs[1]->count() >= 50; }, 20s));
  const std::size_t at[2] = {outs[0]->count(), outs[1]->count()};
  ASSERT_TRUE(eventually([&] { return outs[0]->count() >= at[0] + 200 && outs[1]->count() >= at[1] + 200; }, 20s));
  const auto all_events = events.snapshot();
  EXPECT_EQ(all_events.size(), 2u);
  for (const auto& e : all_events) EXPECT_EQ(e.message, "Return feed for Site 246 connected");
  EXPECT_EQ(diagnostics.get(key).reconnect_count, 2u);
  EXPECT_EQ(count_log_lines_containing("replaces"), 0u);
  EXPECT_TRUE(receivers[0]->running() && receivers[1]->running());
}

// Receivers redial as soon as they are refused: two of them with a wrong
// stream id once wrote about 200 lines each in 8 s. Each stream id of each
// caller address is logged once, however often it comes: two receivers
// call from 127.0.0.1 with two stream ids, a third from 127.0.0.2 with the
// first one's.
TEST_F(ReturnFeedNetTest, RealReceiversRedialingWithUnknownStreamIdsAreLoggedOncePerStreamIdAndCaller) {
  add_site(245);
  start_multiplexer();
  std::vector<std::unique_ptr<testing::RedialingSrtCaller>> receivers;
  for (const std::string query : {"streamid=return_site_24", "streamid=return_site_2450",
                                  "mode=caller&adapter=127.0.0.2&streamid=return_site_24"}) {
    receivers.push_back(std::make_unique<testing::RedialingSrtCaller>(
        "srt://127.0.0.1:5000?" + query, "udp://127.0.0.1:" + std::to_string(testing::free_udp_port()),
        data.base() / ("receiver-" + std::to_string(receivers.size()) + ".txt")));
  }
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(receivers.begin(), receivers.end(), [](auto& r) { return r->refusals() >= 3; }); },
      60s))
      << receivers[0]->refusals() << ", " << receivers[1]->refusals() << ", " << receivers[2]->refusals();

  const std::string rejected = "return connection rejected: no source matches stream_id ";
  const std::vector<std::string> expected = {
      rejected + "\"return_site_24\" (caller 127.0.0.1)",
      rejected + "\"return_site_2450\" (caller 127.0.0.1)",
      rejected + "\"return_site_24\" (caller 127.0.0.2)",
  };
  for (const auto& line : expected) EXPECT_EQ(count_log_lines(line), 1u) << line;
  EXPECT_EQ(count_log_lines_containing("return connection rejected"), expected.size()) << vantorelle::test::log_text();
  EXPECT_TRUE(events.snapshot().empty());
}

// a caller whose handshake fails after its stream id matched used
// to leave no trace of why its return feed never came up.
TEST_F(ReturnFeedNetTest, AMatchedCallerWhoseHandshakeFailsIsLoggedAndRecordedUnderItsFeed) {
  add_site(249);
  start_multiplexer();
  // The return listener is never encrypted: an encrypted caller's handshake
  // fails after its stream id matched.
  ReturnCaller caller(io.get_executor(), "return_site_249", "a return passphrase");
  EXPECT_NE(caller.await_outcome(), error_code());
  const std::string text =
      "return connection accept failed for Site 249 (site-249): the handshake did not complete after the stream id "
      "matched";
  // The failure is logged first and recorded after: once it is recorded,
  // the line is there.
  ASSERT_TRUE(eventually([&] { return diagnostics.get("return_site-249").last_error == text; }, 15s));
  EXPECT_EQ(count_log_lines(text), 1u);
  EXPECT_FALSE(feeds.is_running("return_site-249"));
  EXPECT_FALSE(has_event("Return feed for Site 249 connected"));
}

}  // namespace
}  // namespace vantorelle
