// The relays a station runs under its keys: what a protocol change leaves
// running and what it stops, and which ids from a URL may never name them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/path_ids.hpp"
#include "server/relay_lifecycle.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;
using testing::eventually;

const std::vector<std::string> kSrtKeys = {"push_vmix-1:1", "push_vmix-1:2", "push_vmix-1:3", "program_out_vmix-1"};
const std::string kOutputKey = "output_vmix-1";

// Returns the given keys whose sessions are running, in the order given, so comparing the result
// with the whole list checks that every one of them runs.
std::vector<std::string> running_of(AppState& state, const std::vector<std::string>& keys) {
  std::vector<std::string> running;
  for (const auto& key : keys) {
    if (state.sessions.is_running(key)) running.push_back(key);
  }
  return running;
}

TEST(StationRelaysNetTest, AProtocolChangeStopsWhatTheStationNoLongerRunsAndADeleteStopsTheRest) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const HttpResponse added = api.post_json("/api/stations", R"({"name":"Main","host":"127.0.0.1"})");
  ASSERT_EQ(status_line(added), "HTTP/1.1 201 Created") << added.body();
  // With the default protocol, adding a station starts its three push relays and its program_out
  // relay right away, and it starts no output relay. The first station added gets the id vmix-1,
  // which the delete below relies on.
  EXPECT_EQ(running_of(api.state(), kSrtKeys), kSrtKeys);
  EXPECT_FALSE(api.state().sessions.is_running(kOutputKey));

  Destination station;
  // The changed station is copied out of the edit so that restart_station_relays works from the
  // new protocol and port.
  api.edit([&](MatrixState& c) {
    c.stations.at(0).protocol = Protocol::UdpMpegTs;
    c.stations.at(0).dest_port = 6100;
    station = c.stations.at(0);
  });
  restart_station_relays(api.state(), station);
  // The output relay is checked straight after the call, but the SRT relays are polled for up to
  // 20 seconds: the start has happened by the time the call returns, while the stops may finish
  // later.
  EXPECT_TRUE(api.state().sessions.is_running(kOutputKey));
  EXPECT_TRUE(eventually([&] { return running_of(api.state(), kSrtKeys).empty(); }, 20s))
      << ::testing::PrintToString(running_of(api.state(), kSrtKeys));

  ASSERT_EQ(status_line(api.request(http::verb::delete_, "/api/stations/vmix-1")), "HTTP/1.1 204 No Content");
  // Stopped by the time the answer comes.
  EXPECT_FALSE(api.state().sessions.is_running(kOutputKey));
}

// Refused ids are the internal task names as they stand, any id that begins with a relay key
// prefix, ids with a colon or a path step, and ids with a control byte such as 0x01 or DEL. Names
// that only contain such a word, like slates or my_push_vmix, pass.
TEST(StationRelaysNetTest, IdsThatNameInternalTasksOrCarryControlCharactersAreRefused) {
  const struct {
    std::string id;
    bool refused;
  } cases[] = {
      {"slate", true},
      {"status_heartbeat", true},
      {"return_multiplexer", true},
      {"peplink_poll", true},
      {"push_vmix-1", true},
      {"program_out_vmix-1", true},
      {"output_vmix-1", true},
      {"return_site-1", true},
      {"vmix-1:1", true},
      {"../vmix-1", true},
      {std::string("vmix\x01", 5), true},
      {"vmix\x7f", true},
      {"vmix-1", false},
      {"site-1", false},
      {"slates", false},
      {"my_push_vmix", false},
  };
  // The id is streamed with a failure so the failing case can be seen.
  for (const auto& c : cases) EXPECT_EQ(is_refused_path_id(c.id), c.refused) << c.id;
}

}  // namespace
}  // namespace vantorelle
