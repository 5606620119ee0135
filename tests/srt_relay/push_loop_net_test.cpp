// The routed push loop against a station listener on 127.0.0.1, fed by
// publishers on the loopback groups.

#include "srt_relay/push_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "srt_relay/routing.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/records.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::FabricPublisher;
using testing::StationListener;
using testing::StationMessage;
using Clock = std::chrono::steady_clock;
using test::site_id;

constexpr std::uint32_t kSiteA = 221;
constexpr std::uint32_t kSiteB = 222;
constexpr std::uint32_t kSiteSilent = 223;
constexpr std::uint32_t kStation = 221;

MatrixState sites_and_station() {
  MatrixState s;
  for (auto index : {kSiteA, kSiteB, kSiteSilent}) {
    Source site;
    site.id = site_id(index);
    site.name = "Site " + std::to_string(index);
    site.index = index;
    s.remote_sites.emplace(site.id, site);
  }
  Destination station;
  station.id = "vmix-" + std::to_string(kStation);
  station.name = "Studio";
  station.index = kStation;
  station.host = asio::ip::address_v4::loopback();
  s.stations.push_back(station);
  return s;
}

// The tag and number of each message, in arrival order; "?" for others.
std::vector<testing::Tagged> tags_of(const std::vector<StationMessage>& messages) {
  std::vector<testing::Tagged> tags;
  for (const auto& m : messages) tags.push_back(m.tag);
  return tags;
}

// Every run of one tag counts up by one: nothing lost, repeated or reordered.
void expect_contiguous(const std::vector<testing::Tagged>& tags) {
  for (std::size_t i = 1; i < tags.size(); ++i) {
    if (tags[i].tag == tags[i - 1].tag) {
      EXPECT_EQ(tags[i].seq, tags[i - 1].seq + 1) << "at message " << i << " of tag " << tags[i].tag;
    }
  }
}

std::size_t count_tag(const std::vector<StationMessage>& messages, const std::string& tag) {
  std::size_t n = 0;
  for (const auto& t : tags_of(messages)) n += t.tag == tag ? 1 : 0;
  return n;
}

// The first message of `tag` at or after index `from`, if any.
std::optional<std::size_t> first_of(const std::vector<StationMessage>& messages, const std::string& tag,
                                    std::size_t from = 0) {
  const auto tags = tags_of(messages);
  for (std::size_t i = from; i < tags.size(); ++i) {
    if (tags[i].tag == tag) return i;
  }
  return std::nullopt;
}

class PushLoopTest : public testing::AsyncTest {
 protected:
  // Stands for the 5 s a routed feed may stay silent before the slate.
  static constexpr std::chrono::milliseconds kStale = 1500ms;

  // Waits until the station has received everything in flight: its count
  // stops changing for half a second.
  static void settle(const StationListener& station) {
    std::size_t seen = station.message_count();
    for (int quiet = 0; quiet < 5;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = station.message_count();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }

  struct Outcome {
    std::mutex mutex;
    std::optional<Expected<void, error_code>> result;
  };

  // Calls the station on `port` and runs the push loop on that connection in
  // a task of its own.
  TaskHandle start_loop(std::uint16_t port, RouteLookup route, PushLoopOptions options,
                        std::shared_ptr<Outcome> outcome) {
    auto body = [port, route = std::move(route), options = std::move(options), outcome]() mutable -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const SrtEndpoint station(asio::ip::address_v4::loopback(), port);
      const SrtSettings settings;
      auto connection = co_await async_srt_connect(ex, station, settings, asio::use_awaitable);
      auto result = co_await run_push_loop(connection, std::move(route), std::move(options));
      std::lock_guard lock(outcome->mutex);
      outcome->result.emplace(std::move(result));
    };
    return spawn_task(io.get_executor(), "push loop", std::move(body));
  }

  RouteLookup slot_route(std::uint32_t slot) {
    return [config = config, slot] { return slot_feed_address(*config, DestinationId{"vmix-221", slot}); };
  }

  void route_slot(std::uint32_t slot, std::optional<std::uint32_t> site) {
    config->write([&](MatrixState& s) {
      const DestinationId id{"vmix-221", slot};
      if (site) {
        s.routes[id] = FeedSource::source(site_id(*site));
      } else {
        s.routes.erase(id);
      }
    });
  }

  static PushLoopOptions options_for(TrafficStats traffic, std::string key) {
    PushLoopOptions o;
    o.traffic = std::move(traffic);
    o.traffic_key = std::move(key);
    o.feed_stale_after = kStale;
    return o;
  }

  test::ScopedProgramData data;
  ConfigHandle config = std::make_shared<SharedConfig>(sites_and_station());
  TrafficStats traffic;
};

TEST_F(PushLoopTest, ForwardsEveryDatagramOfTheRoutedSiteAndFollowsARouteChangeWithinATurn) {
  auto a = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteA), "A");
  auto b = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteB), "B");
  route_slot(1, kSiteSilent);
  route_slot(2, kSiteA);
  StationListener first(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  StationListener second(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto outcome = std::make_shared<Outcome>();
  auto loop1 = start_loop(first.port(), slot_route(1), options_for(traffic, "push_vmix-221:1"), outcome);
  auto loop2 = start_loop(second.port(), slot_route(2), options_for(traffic, "push_vmix-221:2"), outcome);

  // A wait on a silent group still ends within a turn, so the route is read
  // again and a new route followed.
  ASSERT_TRUE(eventually([&] { return first.connected() && second.message_count() > 0; }));
  ASSERT_TRUE(eventually([&] { return testing::udp_bound(MulticastGroup::site(kSiteSilent).port); }));
  const auto routed_at = Clock::now();
  route_slot(1, kSiteA);
  ASSERT_TRUE(eventually([&] { return first.message_count() > 0; }));
  std::printf("route from a silent group followed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         first.messages().front().at - routed_at)
                                         .count()));
  EXPECT_LT(first.messages().front().at - routed_at, 2s);

  // Two stations routed to the same site each receive all of it.

  ASSERT_TRUE(eventually([&] { return first.message_count() >= 150 && second.message_count() >= 150; }));
  for (const auto* station : {&first, &second}) {
    const auto messages = station->messages();
    EXPECT_EQ(count_tag(messages, "A"), messages.size());
    expect_contiguous(tags_of(messages));
  }
  const auto before = traffic.get("push_vmix-221:1");
  EXPECT_GE(before.packets_total, 150u);
  EXPECT_EQ(before.bytes_total, before.packets_total * 1316);
  EXPECT_FALSE(before.connected_since.has_value());  // the loop counts; it books no connection

  const auto changed_at = Clock::now();
  route_slot(1, kSiteB);
  ASSERT_TRUE(eventually([&] { return first_of(first.messages(), "B").has_value(); }));
  ASSERT_TRUE(eventually([&] { return first.message_count() >= *first_of(first.messages(), "B") + 100; }));
  const auto messages = first.messages();
  const std::size_t switched = *first_of(messages, "B");
  const auto followed_after = messages[switched].at - changed_at;
  std::printf("route change followed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(followed_after).count()));
  // A turn lasts at most 250 ms; the margin is for loaded test machines.
  EXPECT_LT(followed_after, 2s);
  EXPECT_EQ(first_of(messages, "A", switched), std::nullopt) << "the old group is still read after the change";
  expect_contiguous(tags_of(messages));
  // The other slot stays on A (one copy of its list: it is still growing).
  const auto on_a = second.messages();
  EXPECT_EQ(count_tag(on_a, "A"), on_a.size());

  // Everything sent was counted, and everything counted arrived.
  a.reset();
  b.reset();
  settle(first);
  settle(second);
  EXPECT_EQ(first.message_count(), traffic.get("push_vmix-221:1").packets_total);
  EXPECT_EQ(second.message_count(), traffic.get("push_vmix-221:2").packets_total);
  loop1.abort();
  loop2.abort();
  ASSERT_TRUE(loop1.wait_finished_for(5s) && loop2.wait_finished_for(5s));
  std::lock_guard lock(outcome->mutex);
  EXPECT_FALSE(outcome->result.has_value()) << "an aborted loop has no result";
}

TEST_F(PushLoopTest, TheSlateStandsInAfterTheFeedIsSilentLongEnoughUncountedAndStopsAtTheFirstRoutedDatagram) {
  constexpr auto slate_interval = 5ms;
  auto slate = std::make_unique<FabricPublisher>(MulticastGroup::slate(), "S", slate_interval);
  auto a = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteA), "A");
  route_slot(1, kSiteA);
  StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto outcome = std::make_shared<Outcome>();
  // Shorter turns: the slate's pauses are measured to within one.
  auto options = options_for(traffic, "push_vmix-221:1");
  options.route_check = 100ms;
  auto loop = start_loop(station.port(), slot_route(1), std::move(options), outcome);

  ASSERT_TRUE(eventually([&] { return station.message_count() >= 50; }));
  a.reset();
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "S").has_value(); }, 20s));
  auto messages = station.messages();
  const std::size_t slate_from = *first_of(messages, "S");
  ASSERT_GT(slate_from, 0u);
  const auto silence = messages[slate_from].at - messages[slate_from - 1].at;
  std::printf("slate after %lld ms of silence\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
  EXPECT_GE(silence, kStale - 300ms);
  EXPECT_LT(silence, kStale + 3s);
  EXPECT_EQ(count_tag(messages, "A"), slate_from) << "slate before the feed went silent";

  // Slate datagrams keep flowing and are never counted.
  ASSERT_TRUE(eventually([&] { return count_tag(station.messages(), "S") >= 50; }));
  EXPECT_EQ(traffic.get("push_vmix-221:1").packets_total, slate_from);

  // A new route gives its feed the full silence: the slate stops at once and
  // comes back only when the new site stays silent. The slate's own numbers
  // show the pause, however late the station reads: the first slate
  // datagram numbered well past the one before it is where it came back.
  const std::size_t before_reroute = station.message_count();
  route_slot(1, kSiteSilent);
  const int skipped = static_cast<int>(kStale / slate_interval / 2);
  std::optional<std::size_t> after_reroute;
  ASSERT_TRUE(eventually(
      [&] {
        const auto m = station.messages();
        for (std::size_t i = before_reroute; i < m.size(); ++i) {
          if (m[i].tag.tag == "S" && m[i - 1].tag.tag == "S" && m[i].tag.seq - m[i - 1].tag.seq > skipped) {
            after_reroute = i;
            return true;
          }
        }
        return false;
      },
      10s))
      << "the slate never paused for the new route";
  // The pause runs from the last slate datagram sent before the loop saw
  // the new route, so how soon it saw it does not count.
  const auto around = station.messages();
  EXPECT_GE(around[*after_reroute].at - around[*after_reroute - 1].at, kStale - 150ms)
      << "slate sent although the new route is fresh";

  // The first datagram of the routed site ends the slate.
  auto silent_site = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteSilent), "C");
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "C").has_value(); }));
  const std::size_t routed_from = *first_of(station.messages(), "C");
  ASSERT_TRUE(eventually([&] { return station.message_count() >= routed_from + 100; }));
  silent_site.reset();
  slate.reset();
  settle(station);
  messages = station.messages();
  EXPECT_EQ(first_of(messages, "S", routed_from), std::nullopt) << "slate after the routed feed came back";
  auto tags = tags_of(messages);
  expect_contiguous({tags.begin() + static_cast<std::ptrdiff_t>(routed_from), tags.end()});
  EXPECT_EQ(traffic.get("push_vmix-221:1").packets_total, count_tag(messages, "A") + count_tag(messages, "C"));
  loop.abort();
  ASSERT_TRUE(loop.wait_finished_for(5s));
}

TEST_F(PushLoopTest, ARouteWhoseReceiverCannotBeOpenedKeepsTheFeedTimeAndTheOldRouteCanComeBack) {
  // A group address this host cannot bind stands for a receiver that fails
  // to open.
  const MulticastGroup unbindable{asio::ip::make_address_v4("192.0.2.1"), 15999};
  ASSERT_FALSE(bind_multicast_receiver(io.get_executor(), unbindable));
  auto wanted = std::make_shared<std::pair<std::mutex, MulticastGroup>>();
  wanted->second = MulticastGroup::site(kSiteA);
  const auto set_route = [&](MulticastGroup g) {
    std::lock_guard lock(wanted->first);
    wanted->second = g;
  };
  RouteLookup route = [wanted]() -> std::optional<MulticastGroup> {
    std::lock_guard lock(wanted->first);
    return wanted->second;
  };
  FabricPublisher slate(MulticastGroup::slate(), "S");
  auto a = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteA), "A");
  StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto outcome = std::make_shared<Outcome>();
  // Long enough a silence that the change below comes well inside it.
  constexpr auto stale = 3s;
  auto options = options_for(traffic, "push_vmix-221:1");
  options.feed_stale_after = stale;
  auto loop = start_loop(station.port(), std::move(route), std::move(options), outcome);
  ASSERT_TRUE(eventually([&] { return station.message_count() >= 50; }));

  a.reset();
  settle(station);
  const auto last_feed = station.messages().back().at;
  // The change comes half-way through the silence: the rule under test
  // is measured from the last datagram, not from the change.
  std::this_thread::sleep_until(last_feed + stale / 2);
  const auto failed_change = Clock::now();
  set_route(unbindable);
  // The failed change keeps the old feed time: the slate follows the
  // silence after the last datagram, not after the change.
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "S").has_value(); }));
  const auto first_slate = station.messages()[*first_of(station.messages(), "S")].at;
  EXPECT_GE(first_slate - last_feed, stale - 300ms);
  EXPECT_LT(first_slate - failed_change, stale - 500ms);

  // Back to the route it had: its feed is read again.
  a = std::make_unique<FabricPublisher>(MulticastGroup::site(kSiteA), "A");
  const std::size_t before = station.message_count();
  set_route(MulticastGroup::site(kSiteA));
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "A", before).has_value(); }))
      << "the feed of the restored route is never read";
  const std::size_t back_from = *first_of(station.messages(), "A", before);
  ASSERT_TRUE(eventually([&] { return station.message_count() >= back_from + 50; }));
  EXPECT_EQ(first_of(station.messages(), "S", back_from), std::nullopt);
  loop.abort();
  ASSERT_TRUE(loop.wait_finished_for(5s));
}

TEST_F(PushLoopTest, AnUnroutedPushSendsNothingNotEvenTheSlateAndEndsWellWhenTheStationCloses) {
  FabricPublisher slate(MulticastGroup::slate(), "S");
  StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto outcome = std::make_shared<Outcome>();
  auto options = options_for(traffic, "push_vmix-221:1");
  options.feed_stale_after = 300ms;
  auto loop = start_loop(station.port(), slot_route(1), std::move(options), outcome);
  ASSERT_TRUE(eventually([&] { return station.connected(); }));
  // Nothing can show that something was not sent: the station is watched
  // for several times the silence after which a routed push sends the slate.
  std::this_thread::sleep_for(4 * 300ms);
  EXPECT_EQ(station.message_count(), 0u);
  EXPECT_EQ(traffic.get("push_vmix-221:1"), RelayTraffic{});
  EXPECT_FALSE(loop.is_finished());

  station.close_connection();
  ASSERT_TRUE(loop.wait_finished_for(10s));
  std::lock_guard lock(outcome->mutex);
  ASSERT_TRUE(outcome->result.has_value());
  EXPECT_TRUE(outcome->result->has_value()) << outcome->result->error().message();
}

TEST_F(PushLoopTest, AStationThatClosesWhileTheFeedFlowsEndsTheLoopWithTheSendError) {
  FabricPublisher a(MulticastGroup::site(kSiteA), "A");
  route_slot(1, kSiteA);
  StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto outcome = std::make_shared<Outcome>();
  auto loop = start_loop(station.port(), slot_route(1), options_for(traffic, "push_vmix-221:1"), outcome);
  ASSERT_TRUE(eventually([&] { return station.message_count() >= 20; }));
  station.close_connection();
  ASSERT_TRUE(loop.wait_finished_for(10s));
  std::lock_guard lock(outcome->mutex);
  ASSERT_TRUE(outcome->result.has_value());
  EXPECT_FALSE(outcome->result->has_value());
}

TEST_F(PushLoopTest, WithSlateWhenUnroutedTheSlateFillsEveryGapAndEverythingSentIsMirrored) {
  auto slate = std::make_unique<FabricPublisher>(MulticastGroup::slate(), "S");
  FabricPublisher a(MulticastGroup::site(kSiteA), "A");
  auto sender = create_multicast_sender(io.get_executor());
  ASSERT_TRUE(sender);
  const auto mirror_group = MulticastGroup::return_feed(kSiteB);
  auto mirror = testing::DatagramCollector::join(mirror_group);
  StationListener station(io.get_executor(), testing::free_udp_port(), SrtSettings{});
  auto options = options_for(traffic, "return_site-222");
  options.slate_when_unrouted = true;
  options.mirror = PushMirror{&*sender, mirror_group, nullptr};
  RouteLookup route = [config = config] { return return_feed_address(*config, site_id(kSiteB)); };
  auto outcome = std::make_shared<Outcome>();
  auto loop = start_loop(station.port(), std::move(route), std::move(options), outcome);

  // Nothing routed from the start: the slate follows the silence after the
  // start.
  ASSERT_TRUE(eventually([&] { return station.connected(); }));
  const auto started = Clock::now();
  ASSERT_TRUE(eventually([&] { return station.message_count() > 0; }, 15s));
  EXPECT_GE(station.messages().front().at - started, kStale - 200ms);
  EXPECT_EQ(count_tag(station.messages(), "S"), station.message_count());

  config->write([&](MatrixState& s) { s.return_routes[site_id(kSiteB)] = FeedSource::source(site_id(kSiteA)); });
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "A").has_value(); }));
  const std::size_t routed_from = *first_of(station.messages(), "A");
  ASSERT_TRUE(eventually([&] { return station.message_count() >= routed_from + 50; }));
  EXPECT_EQ(first_of(station.messages(), "S", routed_from), std::nullopt);

  // Removing the route brings the slate back at once.
  const auto removed_at = Clock::now();
  config->write([&](MatrixState& s) { s.return_routes.erase(site_id(kSiteB)); });
  const std::size_t before_removal = station.message_count();
  ASSERT_TRUE(eventually([&] { return first_of(station.messages(), "S", before_removal).has_value(); }));
  EXPECT_LT(station.messages()[*first_of(station.messages(), "S", before_removal)].at - removed_at, 2s);

  slate.reset();
  settle(station);
  // The mirror saw what the station saw, in the same order.
  const auto sent = tags_of(station.messages());
  // The mirror's copy of the last datagram may still be on its way.
  EXPECT_TRUE(eventually([&] { return mirror->arrivals().size() >= sent.size(); }));
  std::vector<testing::Tagged> mirrored;
  for (const auto& d : mirror->arrivals()) mirrored.push_back(d.tag);
  ASSERT_EQ(mirrored.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(mirrored[i].tag, sent[i].tag);
    EXPECT_EQ(mirrored[i].seq, sent[i].seq);
  }
  EXPECT_EQ(traffic.get("return_site-222").packets_total, count_tag(station.messages(), "A"));
  loop.abort();
  ASSERT_TRUE(loop.wait_finished_for(5s));
}

}  // namespace
}  // namespace vantorelle
