// The live state as browsers get it over /ws: the stored configuration
// first, then a snapshot after each saved change and from the heartbeat,
// from the real application state behind a real server on loopback.

#include "server/snapshots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "config/operations.hpp"
#include "support/api_harness.hpp"
#include "support/loopback_http.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using std::chrono::milliseconds;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;
using test::eventually;
using test::WsClient;

bool is_state(const std::string& text) { return text.starts_with(R"({"remote_sites":)"); }

std::string gateway_of(const std::string& frame) { return json::parse(frame)["gateway_addr"].dump(); }

// A connected site that feeds nothing: stored Offline, live Standby.
void add_connected_site(ApiHarness& api) {
  api.edit([](MatrixState& s) { ASSERT_TRUE(add_site(s, "North", Protocol::Srt, std::nullopt)); });
  api.state().telemetry.tracker.set_connected("site-1", true);
  api.state().telemetry.traffic.mark_connected("site-1");
  api.state().telemetry.traffic.counter("site-1").add(1316);
}

TEST(LiveStateTest, FirstFrameIsTheStoredConfigurationThenTheHeartbeatBringsLiveValues) {
  ApiHarness api;
  add_connected_site(api);

  WsClient client(api.endpoint());
  const auto first = client.next();
  ASSERT_TRUE(first);
  const json stored = json::parse(*first);
  EXPECT_EQ(stored["remote_sites"]["site-1"]["status"], "Offline");
  EXPECT_EQ(stored["remote_sites"]["site-1"]["ingest_traffic"]["bytes_total"], 0);

  // The heartbeat runs every 2 s; the deadline is generous for loaded machines.
  const auto live = client.next();
  ASSERT_TRUE(live);
  const json state = json::parse(*live);
  EXPECT_EQ(state["remote_sites"]["site-1"]["status"], "Standby");
  EXPECT_EQ(state["remote_sites"]["site-1"]["ingest_traffic"]["bytes_total"], 1316);
  // And it goes on beating.
  const auto next = client.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *live) << "nothing changed in between";
}

// Without the heartbeat, any frame after the first can only be the push of
// a saved change.
TEST(LiveStateTest, ASavedChangeIsPushedToEveryConnectionAtOnce) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  WsClient one(api.endpoint());
  WsClient two(api.endpoint());
  ASSERT_TRUE(one.next());
  ASSERT_TRUE(two.next());
  ASSERT_TRUE(eventually([&] { return api.state().state_tx.subscriber_count() == 2; }));

  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.0.0.7"})")), "HTTP/1.1 204 No Content");
  for (WsClient* client : {&one, &two}) {
    const auto pushed = client->next();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(gateway_of(*pushed), R"("10.0.0.7")");
  }
  EXPECT_FALSE(one.next(milliseconds(300))) << "one change, one frame";
}

TEST(LiveStateTest, AFailedSaveAnswers500AndTheHeartbeatShowsTheChangeLater) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.0.0.1"})")), "HTTP/1.1 204 No Content");
  WsClient client(api.endpoint());
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(eventually([&] { return api.state().state_tx.subscriber_count() == 1; }));

  // A folder where the file should be: even root cannot rename a file over it.
  std::filesystem::remove(api.config_file());
  std::filesystem::create_directories(api.config_file() / "in-the-way");
  BroadcastSubscription watch = api.state().state_tx.subscribe();

  const HttpResponse res = api.post_json("/api/gateway", R"({"addr":"10.0.0.7"})");
  EXPECT_EQ(status_line(res), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"error":"io error: Is a directory"})");
  EXPECT_FALSE(watch.try_next()) << "a failed save broadcasts nothing";
  EXPECT_FALSE(client.next(milliseconds(300)));
  EXPECT_EQ(json::parse(api.get("/api/state").body())["gateway_addr"], "10.0.0.7") << "the change stays in memory";
  // No temporary file is left beside the one that could not be replaced.
  for (const auto& entry : std::filesystem::directory_iterator(api.data_folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".app_config.json")) << entry.path();
  }

  api.start_heartbeat();
  const auto beat = client.next();
  ASSERT_TRUE(beat);
  EXPECT_EQ(gateway_of(*beat), R"("10.0.0.7")");

  // Once the file can be written again, the next save stores the change.
  std::filesystem::remove_all(api.config_file());
  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.0.0.8"})")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(json::parse(test::read_file(api.config_file()))["gateway_addr"], "10.0.0.8");
}

TEST(LiveStateTest, AClientThatNeverReadsHoldsUpNeitherOthersNorTheHeartbeat) {
  constexpr int kCount = 200;
  ApiHarness api;
  WsClient stalled(api.endpoint(), WsClient::Options{.reading = false, .receive_buffer = 4096});
  WsClient reader(api.endpoint());
  ASSERT_TRUE(reader.next());
  ASSERT_TRUE(eventually([&] { return api.state().state_tx.subscriber_count() == 2; }));

  // Big enough that the stalled socket's buffers fill after a few of them.
  const std::string padding(64 * 1024, 'p');
  for (int i = 0; i < kCount; ++i) {
    std::string text = "burst ";
    text += std::to_string(i);
    text += '|';
    text += padding;
    api.state().state_tx.send(std::move(text));
    // Each one reaches the reader while the stalled client takes nothing.
    std::string prefix = "burst ";
    prefix += std::to_string(i);
    prefix += '|';
    ASSERT_TRUE(reader.next_where([&](const std::string& f) { return f.starts_with(prefix); }))
        << "broadcast " << i << " did not arrive";
  }
  // The heartbeat still beats for the reader.
  ASSERT_TRUE(reader.next_where(is_state));
  ASSERT_TRUE(reader.next_where(is_state));

  // The stalled client lost the oldest, then gets the rest in order.
  stalled.start_reading();
  const auto first = stalled.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_state(*first));
  std::vector<int> bursts;
  while (bursts.empty() || bursts.back() != kCount - 1) {
    const auto frame = stalled.next_where([](const std::string& f) { return f.starts_with("burst "); });
    ASSERT_TRUE(frame) << "after burst " << (bursts.empty() ? -1 : bursts.back());
    bursts.push_back(std::stoi(frame->substr(6)));
  }
  EXPECT_LT(bursts.size(), std::size_t(kCount));
  for (std::size_t i = 1; i < bursts.size(); ++i) EXPECT_LT(bursts[i - 1], bursts[i]);
  EXPECT_TRUE(stalled.next_where(is_state)) << "and then the heartbeat";
}

TEST(LiveStateTest, ClientGarbageIsIgnoredOrEndsOnlyThatClient) {
  ApiHarness api;
  WsClient bystander(api.endpoint());
  WsClient chatty(api.endpoint());
  WsClient flooding(api.endpoint());
  for (WsClient* c : {&bystander, &chatty, &flooding}) ASSERT_TRUE(c->next());

  chatty.send("{\"addr\":\"10.9.9.9\"}");
  chatty.send(std::string(1000, '\0'), /*binary=*/true);
  chatty.send("not even json");
  // Only states come back, and the client stays.
  for (int i = 0; i < 2; ++i) {
    const auto frame = chatty.next();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(is_state(*frame)) << frame->substr(0, 80);
    EXPECT_EQ(gateway_of(*frame), "null");
  }

  flooding.send(std::string(64 * 1024 + 1, 'x'));
  const auto ended = flooding.wait_closed();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, websocket::error::closed);
  EXPECT_EQ(flooding.ws().reason().code, websocket::close_code::too_big);

  ASSERT_TRUE(eventually([&] { return api.state().state_tx.subscriber_count() == 2; }));
  EXPECT_TRUE(bystander.next_where(is_state));
  EXPECT_TRUE(chatty.next_where(is_state));
}

TEST(LiveStateTest, PeersThatVanishMidFrameHurtNobody) {
  ApiHarness api;
  WsClient bystander(api.endpoint());
  ASSERT_TRUE(bystander.next());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A websocket client gone half-way through a frame that announced 1000
    // bytes: a masked text frame header, the mask, and ten bytes.
    {
      WsClient vanishing(api.endpoint(), WsClient::Options{.reading = false, .receive_buffer = 0});
      auto& socket = boost::beast::get_lowest_layer(vanishing.ws()).socket();
      const unsigned char header[] = {0x81, 0xFE, 0x03, 0xE8, 1, 2, 3, 4};
      asio::write(socket, asio::buffer(header));
      asio::write(socket, asio::buffer(std::string(10, 'a')));
      if (round == 1) socket.set_option(asio::socket_base::linger(true, 0));  // a reset, not a close
    }
    // An HTTP request cut off in its body.
    {
      test::RawClient cut(api.endpoint());
      cut.send(
          "POST /api/gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
          "{\"addr\":");
    }
  }
  ASSERT_TRUE(eventually([&] { return api.server().connection_count() == 1; }));
  EXPECT_EQ(api.state().state_tx.subscriber_count(), 1u);
  EXPECT_EQ(json::parse(api.get("/api/state").body())["gateway_addr"], nullptr);
  EXPECT_TRUE(bystander.next_where(is_state));
  WsClient newcomer(api.endpoint());
  EXPECT_TRUE(newcomer.next());
}

TEST(LiveStateTest, WithNobodyListeningSavesAndHeartbeatsGoOn) {
  ApiHarness api;
  ASSERT_EQ(api.state().state_tx.subscriber_count(), 0u);
  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.0.0.3"})")), "HTTP/1.1 204 No Content");
  EXPECT_TRUE(api.state().sessions.is_running("status_heartbeat"));
  WsClient late(api.endpoint());
  const auto first = late.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(gateway_of(*first), R"("10.0.0.3")");
  EXPECT_TRUE(late.next_where(is_state));
}

}  // namespace
}  // namespace vantorelle
