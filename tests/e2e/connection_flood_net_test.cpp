// The real binary under a crowd of clients that hold their connections: a
// thousand live-state websockets, or hundreds of uploads that never send
// their body. The API must go on answering beside them.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "support/connection_flood.hpp"
#include "support/gateway_process.hpp"
#include "support/scoped_program_data.hpp"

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
  ConnectionFlood flood(kGateway);
  auto answers = flood.open_each_answered(websocket_upgrade_request("/ws", "127.0.0.1:8080"), 1200, 10s);
  // The websockets' own budget is full; the rest were told to come back.
  EXPECT_EQ(answers[101], 128);
  EXPECT_EQ(answers[503], 1200 - 128);
  const auto [status, took] = timed_state();
  EXPECT_EQ(status, 200u) << gateway.describe();
  std::printf("GET /api/state beside 1200 websocket clients (gateway): %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_TRUE(gateway.wait_for_log_line(
      "too many live-state websockets (128 open): refusing new ones until some close"));
}

TEST_F(ConnectionFloodTest, SixHundredStalledUploadsLeaveTheApiAnswering) {
  GatewayProcess gateway(GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  ConnectionFlood flood(kGateway);
  const std::string stalled =
      "POST /api/sites HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
      "Content-Length: 2000000\r\n\r\n";
  for (int i = 0; i < 600; ++i) flood.open(stalled);
  // Every upload beyond one address's allowance is refused (or, refused,
  // made room for a newer connection).
  EXPECT_GE(flood.wait_answered(600 - 16, 30s), 600u - 16);
  const auto [status, took] = timed_state();
  EXPECT_EQ(status, 200u) << gateway.describe();
  std::printf("GET /api/state beside 600 stalled uploads (gateway): %lld ms\n", static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace vantorelle::test
