// The real binary under a crowd of clients that hold their connections: a
// thousand live-state websockets, hundreds of uploads that never send their
// body, hundreds of clients that ask and never read, or more clients than it
// has places that never finish their request and come back when cut. The API
// must go on answering beside them.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "support/connection_flood.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/scoped_program_data.hpp"
#include "support/state_frames.hpp"

namespace vantorelle::test {
namespace {

using namespace std::chrono_literals;

const boost::asio::ip::tcp::endpoint kGateway(boost::asio::ip::make_address("127.0.0.1"), kGatewayPort);

class ConnectionFloodTest : public ::testing::Test {
 protected:
  ConnectionFloodTest() { raise_open_file_limit(); }

  // GET /api/state on a connection of its own; its status and how long it took.
  std::pair<unsigned, std::chrono::milliseconds> timed_state() {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = http_get(kGatewayPort, "/api/state", 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return {reply ? reply->status : 0u, took};
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
};

TEST_F(ConnectionFloodTest, TwelveHundredWebsocketsLeaveTheApiAnswering) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  ConnectionFlood flood(kGateway, {.sources = loopback_addresses("127.0.1.1", 40)});
  auto answers = flood.open_each_answered(websocket_upgrade_request("/ws", "127.0.0.1:8080"), 1200, 10s);
  // The websockets' own budget is full; the rest were told to come back.
  EXPECT_EQ(answers[101], 128);
  EXPECT_EQ(answers[503], 1200 - 128);
  const auto [status, took] = timed_state();
  EXPECT_EQ(status, 200u) << gateway.describe();
  std::printf("GET /api/state beside 1200 websocket clients (gateway): %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_TRUE(gateway.wait_for_log_line(
      "too many live-state websockets (16 per address, 128 in all): refusing new ones until some close"));
}

TEST_F(ConnectionFloodTest, OneClientHoldingWebsocketsLeavesOthersTheirs) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  ConnectionFlood hoarder(kGateway, {.sources = {boost::asio::ip::make_address("127.0.0.2")}});
  auto answers = hoarder.open_each_answered(websocket_upgrade_request("/ws", "127.0.0.1:8080"), 200, 10s);
  EXPECT_EQ(answers[101], 16);
  EXPECT_EQ(answers[503], 200 - 16);
  // Dashboards at other addresses still get their live state.
  ConnectionFlood dashboards(kGateway, {.sources = loopback_addresses("127.0.0.3", 2)});
  EXPECT_EQ(dashboards.open_each_answered(websocket_upgrade_request("/ws", "127.0.0.1:8080"), 2, 10s)[101], 2)
      << gateway.describe();
}

TEST_F(ConnectionFloodTest, SixHundredStalledUploadsLeaveTheApiAndItsChangesAnswering) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  ConnectionFlood flood(kGateway, {.sources = loopback_addresses("127.0.1.1", 40)});
  const std::string stalled =
      "POST /api/sites HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
      "Content-Length: 2000000\r\n\r\n";
  for (int i = 0; i < 600; ++i) flood.open(stalled);
  // Every upload beyond the bodies' budget is refused (or, refused, made
  // room for a newer connection).
  EXPECT_GE(flood.wait_answered(600 - 128, 30s), 600u - 128);
  const auto [status, took] = timed_state();
  EXPECT_EQ(status, 200u) << gateway.describe();
  std::printf("GET /api/state beside 600 stalled uploads (gateway): %lld ms\n", static_cast<long long>(took.count()));
  // A change with its small body waits on none of them.
  const auto changed = http_request(kGatewayPort, "POST", "/api/gateway", R"({"addr":"10.0.0.1"})");
  ASSERT_TRUE(changed) << gateway.describe();
  EXPECT_EQ(changed->status, 204u) << changed->body;
}

TEST_F(ConnectionFloodTest, ReadersThatNeverReadLeaveTheApiAnswering) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  const auto page = http_get(kGatewayPort, "/");
  ASSERT_TRUE(page && page->status == 200u) << gateway.describe();
  const auto at = page->body.find("/assets/index-");
  ASSERT_NE(at, std::string::npos);
  const std::string script = page->body.substr(at, page->body.find('"', at) - at);
  // Each asks for the dashboard's script 20 times in a row and takes none
  // of it: more of them than the gateway serves connections.
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  ConnectionFlood flood(kGateway, {.sources = loopback_addresses("127.0.2.1", 40), .small_receive_buffer = true});
  for (int i = 0; i < 600; ++i) flood.open(requests);
  // Each is being answered, or was refused.
  ASSERT_EQ(flood.wait_answered(600, 60s), 600u) << gateway.describe();
  // Readers that take nothing of their answers make room for the operator.
  const auto state = http_get(kGatewayPort, "/api/state", 60s);
  ASSERT_TRUE(state) << gateway.describe();
  EXPECT_EQ(state->status, 200u);
  const auto changed = http_request(kGatewayPort, "POST", "/api/gateway", R"({"addr":"10.0.0.1"})", "application/json", 60s);
  ASSERT_TRUE(changed) << gateway.describe();
  EXPECT_EQ(changed->status, 204u) << changed->body;
}

TEST_F(ConnectionFloodTest, HalfOpenClientsFromManyAddressesLeaveAnOperatorWithTwoDashboardsServed) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  // The operator (127.0.0.1) has two dashboards open.
  StateFrames board1(kGatewayPort);
  StateFrames board2(kGatewayPort);
  // 600 clients from 300 addresses, more than the gateway's 512 places, send
  // the first line of a request and no more, and come back when cut.
  ReturningFlood flood(kGateway, {.sources = loopback_addresses("127.0.1.1", 300)}, 600, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(testing::eventually([&] { return flood.cut() >= 100; }, 60s)) << gateway.describe();
  for (int i = 0; i < 10; ++i) {
    const auto state = http_get(kGatewayPort, "/api/state", 30s);
    EXPECT_TRUE(state && state->status == 200u) << i << ": " << (state ? state->status : 0u);
    const auto changed = http_request(kGatewayPort, "POST", "/api/gateway", R"({"addr":"10.0.0.1"})",
                                      "application/json", 30s);
    EXPECT_TRUE(changed && changed->status == 204u) << i << ": " << (changed ? changed->status : 0u);
  }
  // Both dashboards are still live: the next states reach them.
  const std::size_t seen1 = board1.frames().size(), seen2 = board2.frames().size();
  EXPECT_TRUE(testing::eventually([&] { return board1.frames().size() >= seen1 + 2; }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return board2.frames().size() >= seen2 + 2; }, 30s));
}

}  // namespace
}  // namespace vantorelle::test
