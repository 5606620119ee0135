/*
 * Tests the live-state websocket endpoint, which a router serves at /ws through
 * live_state_websocket. Its feed supplies a stored message, sent first, and a subscription to a
 * BroadcastHub whose broadcasts follow in order. Each test connects real blocking clients to a
 * loopback server, reads the stored message, and then polls the hub's subscriber count before
 * broadcasting. Copies of the hub share one state, which is why the fixture can watch the copy
 * captured by the router. The tests cover ignored client frames, the ways a session ends, slow
 * clients under a send limit, and handshake refusals.
 */
#include "server/websocket.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/eventually.hpp"
#include "support/loopback_http.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using test::LoopbackServer;
using test::RawClient;
using test::status_line;
using test::eventually;

// The send limit is long unless a test is about it: a slow sanitizer build
// must not make a stalled client's disconnection the thing under test.
Router make_router(BroadcastHub hub, std::atomic<int>* first_calls,
                   std::chrono::milliseconds send_limit = std::chrono::minutes(5)) {
  // The stored-state callback counts its calls through first_calls, so tests can check that it
  // runs once per accepted handshake and never for a refused one. The pointer must outlive the
  // router. send_limit is how long a send may wait on a client before the client is disconnected.
  Router r;
  r.websocket("/ws", live_state_websocket(LiveStateFeed{
                         [first_calls] {
                           ++*first_calls;
                           return std::string("STORED");
                         },
                         [hub] { return hub.subscribe(); },
                         send_limit,
                     }));
  return r;
}

// A blocking websocket client on its own small runtime.
class BlockingWsClient {
 public:
  // A positive receive_buffer shrinks the socket's receive buffer before it connects, so the
  // server's writes back up after little data; 0 keeps the system default. The handshake finishes
  // before the constructor returns.
  explicit BlockingWsClient(const tcp::endpoint& server, int receive_buffer = 0) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(server);
    ws_.handshake("127.0.0.1", "/ws");
  }

  std::string read_text() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    // Only text frames are expected; a failed check is reported without ending the test.
    EXPECT_TRUE(ws_.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  // The error that ends reading (after skipping any messages still on the way).
  boost::system::error_code read_until_error() {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    // Reads and discards messages until a read fails. The result is closed after a close frame,
    // and a transport error when the socket just ends.
    while (!ec) {
      buffer.clear();
      ws_.read(buffer, ec);
    }
    return ec;
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  // io_ is declared before ws_ so that it is built first and destroyed last, since the stream runs
  // on it.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// The number before the first '|': "12|ppp" gives 12.
int index_of(const std::string& message) { return std::stoi(message.substr(0, message.find('|'))); }

class WebsocketTest : public ::testing::Test {
 protected:
  BroadcastHub hub_;
  std::atomic<int> first_calls_{0};
  // Declared after hub_ and first_calls_ because members are built in declaration order, and the
  // router needs both.
  LoopbackServer server_{make_router(hub_, &first_calls_), {}, 3};
};

TEST_F(WebsocketTest, SendsTheStoredStateFirstThenEveryBroadcastInOrder) {
  BlockingWsClient client(server_.endpoint());
  EXPECT_EQ(client.read_text(), "STORED");
  // Receiving the stored message does not show that the subscription is registered, so the count
  // is polled before anything is sent.
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(hub_.send(m));
  EXPECT_EQ(client.read_text(), "one");
  EXPECT_EQ(client.read_text(), "two");
  EXPECT_EQ(client.read_text(), "three");

  BlockingWsClient second(server_.endpoint());
  EXPECT_EQ(second.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 2; }));
  ASSERT_TRUE(hub_.send("four"));
  EXPECT_EQ(client.read_text(), "four");
  EXPECT_EQ(second.read_text(), "four");
  // Two connections ran the stored-state callback once each.
  EXPECT_EQ(first_calls_, 2);
}

TEST_F(WebsocketTest, ClientFramesAreIgnoredAndPingsGetTheProtocolsPong) {
  BlockingWsClient client(server_.endpoint());
  EXPECT_EQ(client.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  std::atomic<int> pongs{0};
  // Beast calls the control callback only while a read is in progress, so pongs are seen only
  // inside the read loop below.
  client.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  client.ws().text(true);
  client.ws().write(asio::buffer(std::string("{\"hello\":1}")));
  client.ws().binary(true);
  client.ws().write(asio::buffer(std::string(1000, '\0')));
  client.ws().ping("are you there");
  client.ws().text(true);
  // A JSON text, a binary frame of zeros and a 60 KiB text frame are all dropped by the server
  // without a reply or a disconnect.
  client.ws().write(asio::buffer(std::string(60 * 1024, 'g')));
  // Only broadcasts come back; the pong arrives among them.
  for (int i = 0; i < 100 && pongs == 0; ++i) {
    ASSERT_TRUE(hub_.send("after " + std::to_string(i)));
    EXPECT_EQ(client.read_text(), "after " + std::to_string(i));
  }
  EXPECT_EQ(pongs, 1);
  // A subscriber count that stays at 1 shows that none of the client's frames ended its session.
  EXPECT_EQ(hub_.subscriber_count(), 1u);
}

TEST_F(WebsocketTest, AnOversizedClientMessageEndsOnlyThatConnection) {
  BlockingWsClient other(server_.endpoint());
  EXPECT_EQ(other.read_text(), "STORED");
  BlockingWsClient client(server_.endpoint());
  EXPECT_EQ(client.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 2; }));
  // One byte over the limit.
  client.ws().write(asio::buffer(std::string(kWebsocketClientMessageMax + 1, 'x')));
  const auto ec = client.read_until_error();
  EXPECT_EQ(ec, websocket::error::closed);
  // The server closes with too_big, and the other client still gets broadcasts afterwards.
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  ASSERT_TRUE(hub_.send("still here"));
  EXPECT_EQ(other.read_text(), "still here");
}

TEST_F(WebsocketTest, TheClientsCloseEndsTheSession) {
  {
    BlockingWsClient client(server_.endpoint());
    EXPECT_EQ(client.read_text(), "STORED");
    ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
    // Returns once the server has answered the close.
    client.ws().close(websocket::close_code::normal);
  }
  // Both the subscription and the server connection go away after a clean close.
  EXPECT_TRUE(eventually([&] { return hub_.subscriber_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return server_.server().connection_count() == 0; }));

  // A client that just drops its socket ends its session too.
  {
    BlockingWsClient client(server_.endpoint());
    EXPECT_EQ(client.read_text(), "STORED");
    ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return hub_.subscriber_count() == 0; }));
  // send fails when the hub has no subscriber.
  EXPECT_FALSE(hub_.send("nobody listens")) << "with no connection a send just fails";
}

TEST_F(WebsocketTest, ClosingTheChannelEndsTheSessionWithoutACloseFrame) {
  BlockingWsClient client(server_.endpoint());
  EXPECT_EQ(client.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  ASSERT_TRUE(hub_.send("last"));
  // Closing the hub still delivers what was already sent, then ends the socket without a close
  // frame, so the read error is not closed.
  hub_.close();
  EXPECT_EQ(client.read_text(), "last");
  const auto ec = client.read_until_error();
  EXPECT_NE(ec, websocket::error::closed);
  EXPECT_TRUE(eventually([&] { return server_.server().connection_count() == 0; }));
}

TEST_F(WebsocketTest, StoppingTheServerEndsLiveSessions) {
  BlockingWsClient client(server_.endpoint());
  EXPECT_EQ(client.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 1; }));
  // While it serves, an open session keeps the server busy.
  EXPECT_FALSE(server_.server().wait_until_idle(std::chrono::milliseconds(50)));
  server_.server().stop();
  // The stop is under way on the connection's own strand; the waiter
  // returns once it is through, with the subscription gone.
  EXPECT_TRUE(server_.server().wait_until_idle(std::chrono::seconds(10)));
  EXPECT_EQ(server_.server().connection_count(), 0u);
  EXPECT_EQ(hub_.subscriber_count(), 0u);
  // The error converts to true, so any read failure counts.
  EXPECT_TRUE(client.read_until_error());
}

TEST_F(WebsocketTest, AClientThatStopsReadingDelaysNeitherOthersNorTheSender) {
  constexpr int kCount = 200;
  // Each broadcast carries 128 KiB, so a 4096-byte receive buffer fills after very few messages.
  const std::string padding(128 * 1024, 'p');  // enough to fill the stalled socket's buffers
  // The stalled client reads nothing, not even the stored message, until the reader has all 200
  // broadcasts.
  BlockingWsClient stalled(server_.endpoint(), /*receive_buffer=*/4096);
  BlockingWsClient reader(server_.endpoint());
  EXPECT_EQ(reader.read_text(), "STORED");
  ASSERT_TRUE(eventually([&] { return hub_.subscriber_count() == 2; }));

  std::mutex m;
  std::condition_variable cv;
  std::vector<int> got;
  // The reader reads on its own thread because the main thread sends and then waits on the
  // condition variable for each broadcast.
  std::thread reading([&] {
    try {
      for (int i = 0; i < kCount; ++i) {
        const int index = index_of(reader.read_text());
        std::lock_guard lock(m);
        got.push_back(index);
        cv.notify_all();
      }
    } catch (const boost::system::system_error&) {
      // The socket was shut down below: the test has failed already.
    }
  });
  // Each broadcast must reach the reader before the next is sent, while the
  // stalled client takes nothing.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(hub_.send(std::to_string(i) + "|" + padding));
    std::unique_lock lock(m);
    // Bounded only so that a lost broadcast fails the test rather than
    // hanging it; a saturated machine under ThreadSanitizer may take seconds.
    const bool arrived =
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() == std::size_t(i + 1); });
    if (!arrived) {
      // The reading thread waits on the socket: end it before failing.
      lock.unlock();
      ::shutdown(reader.ws().next_layer().native_handle(), SHUT_RDWR);
      reading.join();
      FAIL() << "broadcast " << i << " did not arrive";
    }
  }
  reading.join();
  // The reader got every index from 0 to 199, in order.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);

  // The stalled client lost its oldest broadcasts and gets the newest, in order.
  EXPECT_EQ(stalled.read_text(), "STORED");
  std::vector<int> late;
  while (late.empty() || late.back() != kCount - 1) late.push_back(index_of(stalled.read_text()));
  EXPECT_LT(late.size(), std::size_t(kCount));
  for (std::size_t i = 1; i < late.size(); ++i) EXPECT_LT(late[i - 1], late[i]);
}

TEST(WebsocketSendLimit, AClientThatTakesNothingIsDisconnectedAndLetGo) {
  BroadcastHub hub;
  std::atomic<int> first_calls{0};
  // The send limit is cut to 500 ms so the stalled client is dropped quickly.
  LoopbackServer server{make_router(hub, &first_calls, std::chrono::milliseconds(500)), {}, 2};
  BlockingWsClient stalled(server.endpoint(), /*receive_buffer=*/4096);
  ASSERT_TRUE(testing::eventually([&] { return hub.subscriber_count() == 1; }));
  // Far more than the socket buffers hold, so a frame waits on the client.
  const std::string big(512 * 1024, 's');
  // 8 × 512 KiB is 4 MiB against a 4096-byte receive buffer, so a frame must wait past the limit.
  for (int i = 0; i < 8; ++i) hub.send(big);
  // Both the subscription and the connection must go, not just the subscription.
  EXPECT_TRUE(testing::eventually([&] { return hub.subscriber_count() == 0 && server.server().connection_count() == 0; }));
  EXPECT_TRUE(stalled.read_until_error());
}

TEST_F(WebsocketTest, UpgradeChecksAnswerInOrderWithTheirTexts) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
    const char* body;
  } cases[] = {
      {"no upgrade headers", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Connection header did not include 'upgrade'"},
      {"connection without upgrade",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n" + version + key + "\r\n",
       "HTTP/1.1 400 Bad Request", "Connection header did not include 'upgrade'"},
      {"upgrade to something else",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n" + version + key + "\r\n",
       "HTTP/1.1 400 Bad Request", "`Upgrade` header did not include 'websocket'"},
      {"no upgrade header", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" + version + key + "\r\n",
       "HTTP/1.1 400 Bad Request", "`Upgrade` header did not include 'websocket'"},
      {"old protocol version",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" +
           key + "\r\n",
       "HTTP/1.1 400 Bad Request", "`Sec-WebSocket-Version` header did not include '13'"},
      {"no version", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key + "\r\n",
       "HTTP/1.1 400 Bad Request", "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + version + "\r\n",
       "HTTP/1.1 400 Bad Request", "`Sec-WebSocket-Key` header missing"},
      {"HTTP/1.0 cannot be taken over",
       "GET /ws HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + version + key + "\r\n",
       "HTTP/1.0 426 Upgrade Required", "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  // Each case lacks the item it names, and the first missing item in the order Connection,
  // Upgrade, version, key decides the text. For example, a request with no upgrade headers reports
  // Connection. An HTTP/1.0 request gets 426 instead of 400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.endpoint());
    const HttpResponse res = client.exchange(c.raw);
    EXPECT_EQ(status_line(res), c.status);
    // Every refusal is plain UTF-8 text.
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), c.body);
  }
  // No refused request reached the stored-state callback.
  EXPECT_EQ(first_calls_, 0);
}

TEST_F(WebsocketTest, HandshakeAcceptsTokenListsAndSetsNoSubprotocol) {
  RawClient client(server_.endpoint());
  // Connection is a token list, and Upgrade is matched without regard to case. The offered
  // subprotocol and the Origin header do not cause a refusal.
  client.send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: chat\r\nOrigin: http://127.0.0.1\r\n\r\n");
  // Only the response head is read, because after the 101 response the connection carries
  // websocket frames.
  const HttpResponse res = client.read_response(/*head=*/true);
  EXPECT_EQ(status_line(res), "HTTP/1.1 101 Switching Protocols");
  // This is the accept value the WebSocket handshake derives from the key sent; no
  // Sec-WebSocket-Protocol header comes back.
  EXPECT_EQ(res[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(res.find(http::field::sec_websocket_protocol), res.end());
}

}  // namespace
}  // namespace vantorelle
