/*
 * Tests online_transitions and the peplink_poll task. The fixture creates the data folder and
 * state, runs peplink_poll under a NamedTaskRegistry against a fake service, and drives cycles by
 * asking the state to poll now, waiting until the device list was fetched and the snapshot
 * changed. The tests check that successes publish devices and poll time, and that failures keep
 * the last devices while recording the error and an event. They also check that online changes are
 * reported against the last success, a changed credential builds a new client, missing credentials
 * ask nothing, and a stop ends a hanging cycle quietly.
 */
#include "peplink/poll_task.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_task_registry.hpp"
#include "common/runtime.hpp"
#include "config/data_dir.hpp"
#include "peplink/config.hpp"
#include "support/eventually.hpp"
#include "support/fake_incontrol2.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::FakeInControl2;
using vantorelle::testing::eventually;

PeplinkDevice device(std::string sn, std::string name, bool online) {
  PeplinkDevice d;
  d.sn = std::move(sn);
  d.name = std::move(name);
  d.online = online;
  return d;
}

TEST(OnlineTransitionsTest, OnlyKnownDevicesThatChangeInTheNewListsOrder) {
  // A is listed twice; its later, offline entry is the one compared.
  const std::vector<PeplinkDevice> previous = {device("A", "a", true), device("B", "b", false),
                                               device("C", "c", true), device("D", "d", true),
                                               device("A", "a", false)};
  // Pairs follow the new list's order, C before B, and each flag here equals the device's earlier
  // online state; N is new and D is gone, so neither appears.
  const std::vector<PeplinkDevice> next = {device("N", "new", true), device("C", "c", false),
                                           device("B", "b", true), device("A", "a", false)};
  // A stays offline (its later entry counts), D dropped out, N is new.
  EXPECT_EQ(online_transitions(previous, next),
            (std::vector<OnlineTransition>{{"C", true}, {"B", false}}));
  // With no earlier list every device is new, so nothing is reported.
  EXPECT_TRUE(online_transitions({}, next).empty());
}

class PollTaskTest : public ::testing::Test {
 protected:
  PollTaskTest() {
    std::filesystem::create_directories(data_dir());
    // Every test's task and checks share this state, tied to the config file in the scoped data
    // folder.
    state = *PeplinkState::init(data_dir() / "peplink_config.json");
  }
  ~PollTaskTest() override {
    // The task is stopped before the runtime it runs on is shut down.
    registry.stop_all();
    runtime.shutdown();
  }

  void save_credentials(const std::string& id, const std::string& secret) {
    PeplinkConfig config;
    config.client_id = id;
    config.client_secret = secret;
    // Writes the file the task reads at the start of each cycle.
    ASSERT_TRUE(config.save(state->config_path()));
  }

  // Cycles run only at start and when asked for, so the test decides when
  // one happens.
  void start(std::chrono::milliseconds interval = 1h) {
    // The hour-long default keeps timed cycles out of the test, so only the first cycle and
    // requested ones run.
    PeplinkPollSettings settings{.base_url = fake.base_url(), .pool = pool, .interval = interval, .client = {}};
    // The task gets copies of the state and event log; the test sees its publishes through its own
    // copies, so they share what they hold.
    auto body = [s = *state, e = events, settings] { return peplink_poll(s, e, settings); };
    ASSERT_TRUE(registry.start("peplink_poll", std::move(body)));
  }

  // Asks for a cycle and waits until it has published.
  void cycle() {
    const PeplinkSnapshot before = state->snapshot();
    // Two waits: a new list request shows a cycle began, and a changed snapshot shows it
    // published, through new devices, poll time or error.
    const std::size_t lists = fake.server().hits("/rest/o/org-1/d");
    state->poll_now();
    ASSERT_TRUE(eventually([&] { return fake.server().hits("/rest/o/org-1/d") > lists; }));
    ASSERT_TRUE(eventually([&] { return !(state->snapshot() == before); }));
  }

  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& e : events.snapshot()) out.push_back(e.message);
    return out;
  }

  test::ScopedProgramData program_data;
  FakeInControl2 fake;
  // Declared before the pool and registry that use it, so it is destroyed after them.
  Runtime runtime{2, 4};
  // The pool belongs to the runtime, so the deleter does nothing and the pointer only lends it.
  std::shared_ptr<boost::asio::thread_pool> pool{&runtime.blocking_pool(), [](boost::asio::thread_pool*) {}};
  NamedTaskRegistry registry{runtime.executor()};
  std::optional<PeplinkState> state;
  EventLog events;
};

constexpr const char* kTwoOnline = R"({"data":[{"sn":"S1","name":"Alpha","onlineStatus":"ONLINE"},
                                               {"sn":"S2","name":"Bravo","onlineStatus":"ONLINE"}]})";
constexpr const char* kBravoOffline = R"({"data":[{"sn":"S1","name":"Alpha","onlineStatus":"ONLINE"},
                                                  {"sn":"S2","name":"Bravo","onlineStatus":"OFFLINE"},
                                                  {"sn":"S3","name":"","onlineStatus":"ONLINE"}]})";
// S1 is absent, S2 returns under a new name, and S3, with an empty name, goes offline.
constexpr const char* kBravoBack = R"({"data":[{"sn":"S2","name":"Bravo again","onlineStatus":"ONLINE"},
                                               {"sn":"S3","name":"","onlineStatus":"OFFLINE"}]})";

TEST_F(PollTaskTest, CyclesPublishReportTransitionsAndKeepTheLastDevicesOnFailure) {
  save_credentials("id", "secret");
  fake.devices_json(kTwoOnline);
  start();
  ASSERT_TRUE(eventually([&] { return state->snapshot().last_poll_at.has_value(); }));
  PeplinkSnapshot first = state->snapshot();
  EXPECT_EQ(first.devices.size(), 2u);
  EXPECT_EQ(first.last_error, std::nullopt);
  EXPECT_TRUE(event_texts().empty());

  fake.devices_json(kBravoOffline);
  cycle();
  // Only Bravo changed; the new S3 reports nothing.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"Peplink: Bravo went offline"}));
  const PeplinkSnapshot second = state->snapshot();
  ASSERT_EQ(second.devices.size(), 3u);

  fake.devices(CannedReply{.status = 500, .body = "down"});
  cycle();
  const PeplinkSnapshot failed = state->snapshot();
  EXPECT_EQ(failed.last_error, "Peplink InControl2 returned 500: down");
  // The failure keeps the devices and poll time of the last success.
  EXPECT_EQ(failed.devices, second.devices);
  EXPECT_EQ(failed.last_poll_at, second.last_poll_at);
  EXPECT_EQ(event_texts().back(), "Peplink: poll failed: Peplink InControl2 returned 500: down");

  // Transitions are against the last success, not the failure.
  fake.devices_json(kBravoBack);
  cycle();
  // Against the last success, S2 came back under its new name and S3 went offline, its empty name
  // leaving two blanks; S1's absence gives no event.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"Peplink: Bravo went offline",
                                                     "Peplink: poll failed: Peplink InControl2 returned 500: down",
                                                     "Peplink: Bravo again back online", "Peplink:  went offline"}));
  EXPECT_EQ(state->snapshot().last_error, std::nullopt);
  EXPECT_GT(*state->snapshot().last_poll_at, *second.last_poll_at);

  // One client all along: one token and one organisation request.
  EXPECT_EQ(fake.token_requests(), 1u);
  EXPECT_EQ(fake.server().hits("/rest/o"), 1u);
}

TEST_F(PollTaskTest, ALargeErrorPageIsKeptCutInTheStatusAndTheEventLog) {
  save_credentials("id", "secret");
  fake.devices(CannedReply{.status = 502, .body = "<html>" + std::string(1'000'000, 'x') + "</html>"});
  start();
  ASSERT_TRUE(eventually([&] { return state->snapshot().last_error.has_value(); }));
  // 6 + 1000000 + 7 = 1000013 bytes; the kept 512 are the 6 of the opening tag and 506 x's, and
  // the same cut text appears in the status and the event.
  const std::string expected = "Peplink InControl2 returned 502: <html>" + std::string(506, 'x') +
                               "... (cut short: the reply had 1000013 bytes)";
  EXPECT_EQ(state->snapshot().last_error, expected);
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"Peplink: poll failed: " + expected}));
}

TEST_F(PollTaskTest, AChangedCredentialBuildsANewClient) {
  save_credentials("id", "secret");
  start();
  ASSERT_TRUE(eventually([&] { return state->snapshot().last_poll_at.has_value(); }));
  cycle();
  EXPECT_EQ(fake.token_requests(), 1u);

  save_credentials("id", "other secret");
  cycle();
  // The new secret means a new client, so a new token and a new organisation request.
  EXPECT_EQ(fake.token_requests(), 2u);
  EXPECT_EQ(fake.server().hits("/rest/o"), 2u);
  // The last three requests are token, organisation and device list, so the token request is third
  // from the end.
  const auto token_request = fake.requests().at(fake.requests().size() - 3);
  EXPECT_EQ(token_request.body, "client_id=id&client_secret=other+secret&grant_type=client_credentials");
}

TEST_F(PollTaskTest, WithoutCredentialsNothingIsAskedUntilTheyAppear) {
  // Empty texts count as credentials; a missing one does not.
  PeplinkConfig only_id;
  only_id.client_id = "id";
  ASSERT_TRUE(only_id.save(state->config_path()));
  // A 5 ms interval, so cycles run without being asked for.
  start(5ms);
  // Let several cycles pass: each reads the file (creating it is proof of
  // a read), finds no secret and asks nothing.
  std::filesystem::remove(state->config_path());
  // Each removal is undone by a cycle that writes the file back, so seeing it return twice proves
  // cycles ran.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state->config_path()); }));
  std::filesystem::remove(state->config_path());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state->config_path()); }));
  // No secret means no request and nothing published.
  EXPECT_EQ(fake.total_requests(), 0u);
  EXPECT_EQ(state->snapshot(), PeplinkSnapshot{});

  fake.token(CannedReply{.status = 401, .body = "no"});
  // Empty id and secret go out as empty form fields.
  save_credentials("", "");
  ASSERT_TRUE(eventually([&] { return state->snapshot().last_error.has_value(); }));
  EXPECT_EQ(fake.requests().at(0).body, "client_id=&client_secret=&grant_type=client_credentials");
  // A failure before any success: no devices, no time.
  const PeplinkSnapshot failed = state->snapshot();
  EXPECT_TRUE(failed.devices.empty());
  // Without an earlier success the failed snapshot has no devices and no poll time.
  EXPECT_EQ(failed.last_poll_at, std::nullopt);
  EXPECT_EQ(failed.last_error, "Peplink InControl2 returned 401: no");
  EXPECT_EQ(event_texts().at(0), "Peplink: poll failed: Peplink InControl2 returned 401: no");
}

TEST_F(PollTaskTest, AnAbortEndsTheTaskWhileInControl2Hangs) {
  save_credentials("id", "secret");
  fake.devices(CannedReply{.body = R"({"data":[]})", .delay = 1h});
  start();
  // The device list hangs for an hour, so the task is mid-request.
  ASSERT_TRUE(eventually([&] { return fake.server().hits("/rest/o/org-1/d") == 1; }));
  // Taken before stopping, so the wait can follow the task to its end.
  TaskHandle task = registry.handle("peplink_poll");
  ASSERT_TRUE(registry.stop("peplink_poll"));
  // The stop ends the task within 10 s despite the hour-long delay.
  EXPECT_TRUE(task.wait_finished_for(10s));
  // An abort is no failure: nothing is reported or published.
  EXPECT_TRUE(event_texts().empty());
  EXPECT_EQ(state->snapshot(), PeplinkSnapshot{});
}

}  // namespace
}  // namespace vantorelle
