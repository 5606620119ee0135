/*
 * Drives a real `HttpServer` over loopback TCP with hand-written request bytes, and checks status
 * lines, headers and bodies, keep-alive, size limits, deadlines, connection budgets and origin and
 * host checks. `make_router` builds one router whose routes exercise JSON bodies, path parameters,
 * raw bodies, a 16 MiB referenced answer, a throwing handler, a websocket and a fallback.
 * `LoopbackServer` hosts it, and `RawClient` sends bytes and parses the answers. Read timeouts and
 * `poll` bound every wait, so a server that never answers or never closes fails a test instead of
 * hanging it. Deadline and budget tests bind clients to different 127.x addresses, because the
 * server counts some budgets per source address.
 */
#include "server/http_server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "server/json_body.hpp"
#include "server/router.hpp"
#include "server/websocket.hpp"
#include "support/connection_flood.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using test::LoopbackServer;
using test::RawClient;
using test::status_line;

// 2 MiB (2 × 1024 × 1024 = 2,097,152), passed to the fixture as the body limit. The limit tests
// send exactly this many bytes, and then one more.
constexpr std::size_t kLimit = 2'097'152;

// Stands in for the strict record reader: an object with a numeric `slot`.
Expected<std::uint64_t, BodyRefusal> parse_slot(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing. The Syntax refusal
  // then shows up as a 400 and the Data refusals as a 422, with these messages appended.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return unexpected(BodyRefusal{BodyRefusal::Kind::Syntax, "EOF while parsing a value"});
  if (!j.is_object() || !j.contains("slot")) {
    return unexpected(BodyRefusal{BodyRefusal::Kind::Data, "missing field `slot`"});
  }
  // Rejects negative numbers, floats and strings, so `{"slot":-1}` is a Data refusal too.
  if (!j["slot"].is_number_unsigned()) {
    return unexpected(BodyRefusal{BodyRefusal::Kind::Data, "slot: invalid type"});
  }
  // Safe to read as `uint64_t` only because the check above guarantees an unsigned number.
  return j["slot"].get<std::uint64_t>();
}

// An answer of 16 MiB built into the program, more than a socket's buffers
// hold, which answers point at rather than copy.
std::string_view big_answer() {
  // Built once on first use and kept for the whole run, so the views handed out stay valid after
  // any handler returns.
  static const std::string bytes = [] {
    std::string b(16 * 1024 * 1024, 'b');
    // The first and last bytes differ from the rest, so an answer cut short or shifted no longer
    // compares equal.
    b.front() = '<';
    b.back() = '>';
    return b;
  }();
  return bytes;
}

Router make_router() {
  Router r;
  r.route(http::verb::get, "/big", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    HttpResponse res = make_response(http::status::ok);
    // The body refers to the static bytes, and the HEAD test checks that such a body is still
    // dropped.
    res.body().refer_to(big_answer());
    co_return res;
  });
  r.route(http::verb::get, "/api/state", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return json_response(http::status::ok, R"({"state":1})");
  });
  r.route(http::verb::post, "/api/route", [](HttpRequest req, PathParams) -> asio::awaitable<HttpResponse> {
    // Content-Type is checked before the body is parsed, as the 415 cases show even for a
    // well-formed body.
    auto slot = read_json_body(req, parse_slot);
    // A refusal becomes the response itself, carrying the status and message from its BodyRefusal.
    if (!slot) co_return std::move(slot).error();
    co_return plain_text_response(http::status::ok, "slot " + std::to_string(*slot));
  });
  r.route(http::verb::post, "/api/slate-image", [](HttpRequest req, PathParams) -> asio::awaitable<HttpResponse> {
    // Counts the raw bytes received whatever their Content-Type, which is how the chunked and
    // limit tests see what arrived.
    co_return plain_text_response(http::status::ok, std::to_string(req.body().size()) + " bytes");
  });
  r.route(http::verb::delete_, "/api/presets/:id", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    // A 204, which must go out with neither a body nor a Content-Length.
    co_return make_response(http::status::no_content);
  });
  auto echo_id = [](HttpRequest, PathParams p) -> asio::awaitable<HttpResponse> {
    // `get("id")` yields the percent-decoded segment, as the `café/x%zz` case shows.
    co_return plain_text_response(http::status::ok, "id=" + p.get("id"));
  };
  r.route(http::verb::delete_, "/api/sites/:id", echo_id);
  r.route(http::verb::get, "/api/sites/:id/ingest", echo_id);
  // Registered after the parameter route, yet the matching case shows it still wins, so
  // registration order does not decide between a literal segment and a parameter.
  r.route(http::verb::get, "/api/sites/special/ingest", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    co_return plain_text_response(http::status::ok, "literal");
  });
  r.route(http::verb::get, "/api/panic", [](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    throw std::runtime_error("handler blew up");
    // Never reached. It is there so the lambda is a coroutine, which makes the throw reach the
    // server from inside the awaitable.
    co_return make_response(http::status::ok);
  });
  // Returns at once, so a handshake here would close straight away. This router only checks a
  // request without upgrade headers.
  r.websocket("/ws", [](WebsocketStream) -> asio::awaitable<void> { co_return; });
  r.fallback([](HttpRequest req, PathParams) -> asio::awaitable<HttpResponse> {
    // Answers only "/" and "/?…". Every other unrouted path gets a 404 with no body, which is what
    // the trailing-slash and unknown-path cases expect.
    if (req.target() == "/" || req.target().starts_with("/?")) co_return plain_text_response(http::status::ok, "page");
    co_return make_response(http::status::not_found);
  });
  return r;
}

// Builds a raw HTTP/1.1 request. For example, `request("GET", "/api/state")` gives `GET /api/state
// HTTP/1.1`, a Host line and a blank line, with no Content-Length.
std::string request(std::string_view method, std::string_view target, std::string_view content_type = {},
                    std::string_view body = {}, bool with_length = true) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  // POST and PUT always carry a Content-Length, even `Content-Length: 0` for an empty body. Other
  // methods carry one only with a body. `with_length = false` leaves it out altogether.
  if (with_length && (!body.empty() || method == "POST" || method == "PUT")) {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The fields are positional: the 2 MiB body limit, then 64 KiB, which lies below the 70 KiB
  // header that the broken-request test expects a 431 for. Then comes the log callback, which the
  // server may call from its own threads and which the mutex guards.
  HttpServerTest() : server_(make_router(), HttpServerOptions{kLimit, 64 * 1024, [this](std::string_view l) {
                                                                std::lock_guard lock(log_mutex_);
                                                                log_ += std::string(l) + "\n";
                                                              }}) {}

  // Declared before `server_`, so it is built first and destroyed after the server, whose log
  // callback uses it.
  std::mutex log_mutex_;
  std::string log_;
  LoopbackServer server_;
};

// Each case runs on its own connection and must match status line, Content-Type, body and Date
// exactly. Content-Length must equal the body size, except on a 204, where it must be absent.
TEST_F(HttpServerTest, AnswersEachRequestWithExactStatusTypeAndBody) {
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
    const char* content_type;  // "" = no Content-Type header
    std::string body;
  };
  const std::string ws_plain = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // In the percent-decoded case, `%C3%A9` becomes é and `%2F` becomes a slash that stays inside
  // the id instead of splitting the path. The malformed `%zz` is kept as written. Decoded bytes
  // that are not valid UTF-8 give a 400 that names the parameter.
  const Case cases[] = {
      {"json route", request("GET", "/api/state"), "HTTP/1.1 200 OK", "application/json", R"({"state":1})"},
      {"query ignored", request("GET", "/api/state?x=1&y"), "HTTP/1.1 200 OK", "application/json", R"({"state":1})"},
      {"json body", request("POST", "/api/route", "application/json", R"({"slot":2})"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "slot 2"},
      {"json with charset", request("POST", "/api/route", "application/json; charset=utf-8", R"({"slot":3})"),
       "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "slot 3"},
      {"+json suffix", request("POST", "/api/route", "Application/Problem+JSON", R"({"slot":4})"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "slot 4"},
      {"text/plain body", request("POST", "/api/route", "text/plain", R"({"slot":2})"),
       "HTTP/1.1 415 Unsupported Media Type", "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"no content type", request("POST", "/api/route", "", R"({"slot":2})"), "HTTP/1.1 415 Unsupported Media Type",
       "text/plain; charset=utf-8", "Expected request with `Content-Type: application/json`"},
      {"json-like subtype", request("POST", "/api/route", "application/jsonx", R"({"slot":2})"),
       "HTTP/1.1 415 Unsupported Media Type", "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"text/json", request("POST", "/api/route", "text/json", R"({"slot":2})"), "HTTP/1.1 415 Unsupported Media Type",
       "text/plain; charset=utf-8", "Expected request with `Content-Type: application/json`"},
      {"malformed json", request("POST", "/api/route", "application/json", R"({"slot":)"),
       "HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: EOF while parsing a value"},
      {"json of the wrong shape", request("POST", "/api/route", "application/json", R"({"station_id":"vmix-1"})"),
       "HTTP/1.1 422 Unprocessable Entity", "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: missing field `slot`"},
      {"percent-decoded id", request("DELETE", "/api/sites/caf%C3%A9%2Fx%zz"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "id=café/x%zz"},
      {"id inside a longer path", request("GET", "/api/sites/site-1/ingest?q"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "id=site-1"},
      {"literal beats parameter", request("GET", "/api/sites/special/ingest"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "literal"},
      {"invalid UTF-8 id", request("DELETE", "/api/sites/%FF%FE"), "HTTP/1.1 400 Bad Request",
       "text/plain; charset=utf-8", "Invalid URL: Invalid UTF-8 in `id`"},
      {"surrogate in id", request("GET", "/api/sites/%ED%A0%80/ingest"), "HTTP/1.1 400 Bad Request",
       "text/plain; charset=utf-8", "Invalid URL: Invalid UTF-8 in `id`"},
      {"trailing slash goes to the fallback", request("GET", "/api/sites/"), "HTTP/1.1 404 Not Found", "", ""},
      {"trailing slash on a full route", request("GET", "/api/state/"), "HTTP/1.1 404 Not Found", "", ""},
      {"unlisted /api path", request("GET", "/api/nothing-here"), "HTTP/1.1 404 Not Found", "", ""},
      {"paths are case-sensitive", request("GET", "/API/STATE"), "HTTP/1.1 404 Not Found", "", ""},
      {"fallback takes any method", request("POST", "/", "text/plain", "x"), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "page"},
      {"fallback with a query", request("GET", "/?tab=setup"), "HTTP/1.1 200 OK", "text/plain; charset=utf-8",
       "page"},
      {"known path, other method", request("PUT", "/api/state", "application/json", "{}"),
       "HTTP/1.1 405 Method Not Allowed", "", ""},
      {"204 has no body", request("DELETE", "/api/presets/p1"), "HTTP/1.1 204 No Content", "", ""},
      {"websocket route without upgrade headers", ws_plain, "HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8",
       "Connection header did not include 'upgrade'"},
      {"raw body route", request("POST", "/api/slate-image", "image/png", std::string(1000, 'p')), "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", "1000 bytes"},
  };
  // A fresh connection per case, so a case that makes the server close cannot disturb the next
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.endpoint());
    const HttpResponse res = client.exchange(c.raw);
    EXPECT_EQ(status_line(res), c.status);
    EXPECT_EQ(std::string(res[http::field::content_type]), c.content_type);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_NE(res[http::field::date], "");
    if (res.result() == http::status::no_content) {
      EXPECT_EQ(res.find(http::field::content_length), res.end());
    } else {
      EXPECT_EQ(res[http::field::content_length], std::to_string(c.body.size()));
    }
  }
}

// HEAD appears in Allow because a GET route also serves HEAD, as the next test shows.
TEST_F(HttpServerTest, MethodNotAllowedListsTheServedMethods) {
  RawClient client(server_.endpoint());
  const HttpResponse res = client.exchange(request("PATCH", "/api/state"));
  EXPECT_EQ(res.result(), http::status::method_not_allowed);
  EXPECT_EQ(res[http::field::allow], "GET,HEAD");
}

// HEAD keeps the GET answer's Content-Length, 11 for `{"state":1}` and 4 for "page", but sends no
// body.
TEST_F(HttpServerTest, HeadIsServedByGetWithoutTheBody) {
  RawClient client(server_.endpoint());
  client.send(request("HEAD", "/api/state"));
  // `head = true` tells the reader not to wait for the body that Content-Length announces.
  const HttpResponse head = client.read_response(/*head=*/true);
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(head[http::field::content_length], "11");
  EXPECT_EQ(head.body(), "");
  // The fallback's answer loses its body as well.
  client.send(request("HEAD", "/"));
  const HttpResponse page = client.read_response(/*head=*/true);
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(page[http::field::content_length], "4");
  // And so does one that points at lasting bytes.
  client.send(request("HEAD", "/big"));
  // The HEAD answer for the 16 MiB route still reports its full size.
  const HttpResponse big = client.read_response(/*head=*/true);
  EXPECT_EQ(big[http::field::content_length], std::to_string(big_answer().size()));
  EXPECT_EQ(big.body().bytes(), "");
  // The connection stays in step: the next answer is read intact.
  const HttpResponse get = client.exchange(request("GET", "/api/state"));
  EXPECT_EQ(get.body(), R"({"state":1})");
  // Had any of the 16 MiB body gone out after the HEAD, these reads would parse body bytes as the
  // next response and fail.
  EXPECT_EQ(client.exchange(request("GET", "/big")).body(), big_answer());
}

// One connection carries requests, a refused body, a 204, two requests sent in one write, a
// chunked upload and a final `Connection: close`.
TEST_F(HttpServerTest, KeepsTheConnectionForSeveralRequests) {
  RawClient client(server_.endpoint());
  EXPECT_EQ(client.exchange(request("GET", "/api/state")).body(), R"({"state":1})");
  EXPECT_EQ(client.exchange(request("POST", "/api/route", "application/json", R"({"slot":1})")).body(), "slot 1");
  // A refused body does not end the connection either.
  EXPECT_EQ(client.exchange(request("POST", "/api/route", "text/plain", "{}")).result(),
            http::status::unsupported_media_type);
  EXPECT_EQ(client.exchange(request("DELETE", "/api/presets/x")).result(), http::status::no_content);
  // Two requests in one write are answered in order.
  client.send(request("DELETE", "/api/sites/a") + request("DELETE", "/api/sites/b"));
  EXPECT_EQ(client.read_response().body(), "id=a");
  EXPECT_EQ(client.read_response().body(), "id=b");
  // A chunked body within the limit is read whole.
  client.send(
      "POST /api/slate-image HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  // The chunks carry 5 + 6 = 11 bytes, so the raw-body route reports "11 bytes".
  EXPECT_EQ(client.read_response().body(), "11 bytes");
  // Connection: close is honoured after the answer.
  client.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const HttpResponse last = client.read_response();
  EXPECT_EQ(last[http::field::connection], "close");
  // The server itself closes after answering a request that asked for close.
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpServerTest, HttpOneZeroClosesUnlessKeptAlive) {
  RawClient client(server_.endpoint());
  // HTTP/1.0 without keep-alive, and without even a Host header, is answered in HTTP/1.0 and then
  // closed.
  const HttpResponse res = client.exchange("GET /api/state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(res), "HTTP/1.0 200 OK");
  EXPECT_TRUE(client.closed_by_server());
}

// A body of exactly the limit is read whole and passed to the handler.
TEST_F(HttpServerTest, BodyAtTheLimitIsTaken) {
  RawClient client(server_.endpoint());
  const HttpResponse res =
      client.exchange(request("POST", "/api/slate-image", "application/octet-stream", std::string(kLimit, 'x')));
  EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
  EXPECT_EQ(res.body(), std::to_string(kLimit) + " bytes");
}

// Whether the size is announced or only found while reading, the server answers 413 with a fixed
// text, closes that connection and keeps accepting others.
TEST_F(HttpServerTest, BodyOverTheLimitIsRefusedAndTheAnswerArrives) {
  const std::string too_long(kLimit + 1, 'x');
  std::string chunked = "POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x10000 = 65,536 bytes. The loop runs while `sent` ≤ kLimit + 100,000 =
  // 2,197,152, which gives 34 chunks (2,228,224 bytes), enough to cross the limit mid-stream.
  for (std::size_t sent = 0; sent <= kLimit + 100'000; sent += 65'536) chunked += "10000\r\n" + std::string(65'536, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"announced by Content-Length", request("POST", "/api/route", "application/json", too_long)},
      {"announced on a raw-body route", request("POST", "/api/slate-image", "image/png", too_long)},
      {"found while reading chunks", chunked},
      {"asked with Expect: 100-continue",
       "POST /api/slate-image HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2097153\r\n\r\n"},
  };
  // The Expect case announces kLimit + 1 bytes and sends none, so it can only be refused on its
  // header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.endpoint());
    const HttpResponse res = client.exchange(c.raw);
    EXPECT_EQ(status_line(res), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
    // After a 413 the rest of the body is never read, and the connection is closed rather than
    // reused.
    EXPECT_TRUE(client.closed_by_server());
  }
  // The server goes on serving.
  RawClient next(server_.endpoint());
  EXPECT_EQ(next.exchange(request("GET", "/api/state")).result(), http::status::ok);
}

// With `Expect: 100-continue`, the server sends an interim 100 before reading the body. The test
// sends the 10 bytes of `{"slot":7}` only after reading it.
TEST_F(HttpServerTest, ExpectContinueGetsTheGoAhead) {
  RawClient client(server_.endpoint());
  client.send("POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  const HttpResponse go_on = client.read_response();
  EXPECT_EQ(status_line(go_on), "HTTP/1.1 100 Continue");
  client.send(R"({"slot":7})");
  EXPECT_EQ(client.read_response().body(), "slot 7");
}

// Unparsable request lines, versions, lengths and chunk sizes give a 400, and an oversized header
// block a 431. Each closes its connection, and a later client is still served.
TEST_F(HttpServerTest, BrokenRequestsAreRefusedAndTheServerStaysUp) {
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST /api/route HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two content lengths", "POST /api/route HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk", "POST /api/route HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
      {"header block too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.endpoint());
    const HttpResponse res = client.exchange(c.raw);
    EXPECT_EQ(status_line(res), c.status);
    EXPECT_TRUE(client.closed_by_server());
  }
  RawClient next(server_.endpoint());
  EXPECT_EQ(next.exchange(request("GET", "/api/state")).result(), http::status::ok);
}

// The fixture is built anew for each test, so the log holds only this handler's one line: "panic:
// " followed by the exception's message.
TEST_F(HttpServerTest, HandlerThatThrowsAnswers500AndLogsAPanic) {
  RawClient client(server_.endpoint());
  const HttpResponse res = client.exchange(request("GET", "/api/panic"));
  EXPECT_EQ(status_line(res), "HTTP/1.1 500 Internal Server Error");
  // The connection is closed after a 500 rather than kept alive.
  EXPECT_TRUE(client.closed_by_server());
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(log_, "panic: handler blew up\n");
  }
  RawClient next(server_.endpoint());
  EXPECT_EQ(next.exchange(request("GET", "/api/state")).result(), http::status::ok);
}

TEST_F(HttpServerTest, StopClosesTheListenerAndOpenConnections) {
  RawClient idle(server_.endpoint());
  EXPECT_EQ(idle.exchange(request("GET", "/api/state")).result(), http::status::ok);
  // Waits until the server has counted this idle keep-alive connection, so `stop` has one to
  // close.
  ASSERT_TRUE(test::eventually([&] { return server_.server().connection_count() == 1; }));
  server_.server().stop();
  EXPECT_TRUE(idle.closed_by_server());
  ASSERT_TRUE(test::eventually([&] { return server_.server().connection_count() == 0; }));
  // The listener closes on its own strand, independently of the connections.
  EXPECT_TRUE(test::eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(server_.endpoint(), ec);
    // Retried until the listener is gone. A refused connect shows nothing is listening on the port
    // any more.
    return ec == asio::error::connection_refused;
  }));
}

TEST(HttpServerListenTest, ReportsAnAddressInUse) {
  asio::io_context io;
  // Port 0 asks the system for a free port. `local_endpoint` then gives the one that was bound.
  HttpServer first(io.get_executor(), std::make_shared<const Router>());
  ASSERT_TRUE(first.listen({asio::ip::make_address("127.0.0.1"), 0}).has_value());
  HttpServer second(io.get_executor(), std::make_shared<const Router>());
  // A second bind to that same endpoint reports the failure as an error value instead of throwing.
  auto r = second.listen(first.local_endpoint());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), asio::error::address_in_use);
}

}  // namespace
}  // namespace vantorelle

namespace vantorelle {
namespace {

// Makes every blocking read of the client give up after `limit`, so a
// server that never closes fails the test instead of hanging it.
void limit_reads(test::RawClient& client, std::chrono::milliseconds limit) {
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500,000 µs.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whether the server closes the connection within `limit` (a blocking read
// would wait for ever on a server that never does).
bool closed_within(test::RawClient& client, std::chrono::milliseconds limit) {
  // Waits until the socket is readable, either data or end of stream. A timeout makes `poll`
  // return 0, and the result is false without any blocking read.
  pollfd p{client.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && client.closed_by_server();
}

// Deadlines short enough for tests to watch them pass. A body must move at 1 MiB/s, and the server
// holds at most 8 connections.
HttpServerOptions short_deadlines() {
  HttpServerOptions o;
  o.header_timeout = std::chrono::milliseconds(800);
  o.idle_timeout = std::chrono::milliseconds(400);
  o.min_body_bytes_per_second = 1024 * 1024;
  o.max_connections = 8;
  return o;
}

// The status of the answer to `bytes` on a new connection from `from`; 0 when
// the connection was cut before an answer came.
unsigned status_from(const asio::ip::tcp::endpoint& server, const asio::ip::address& from, std::string_view bytes) {
  // A refused, reset or timed-out exchange throws `system_error` and becomes status 0, so callers
  // inside `eventually` can simply try again.
  try {
    test::RawClient client(server, from);
    limit_reads(client, std::chrono::seconds(30));
    return client.exchange(bytes).result_int();
  } catch (const boost::system::system_error&) {
    return 0;
  }
}

// Twenty-four clients, three times the cap of 8, either stop before the blank line ending their
// header or send only 7 of a 10-byte body. A normal client must still be served within 1 s, and
// each stalled one closed within 3 s.
TEST(HttpServerDeadlines, HalfOpenClientsNeitherLockOthersOutNorStayConnected) {
  test::LoopbackServer server(make_router(), short_deadlines());
  // Three times the cap, each stopping half-way through its header, or
  // through a small body (which waits on no budget of its own).
  std::vector<std::unique_ptr<test::RawClient>> half_open;
  // Odd `i` leaves the header unterminated. Even `i` completes the header and stops part-way
  // through the body.
  for (int i = 0; i < 24; ++i) {
    half_open.push_back(std::make_unique<test::RawClient>(server.endpoint()));
    half_open.back()->send(i % 2 ? "GET /api/state HTTP/1.1\r\nHost: gate"
                                 : "POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 10\r\n\r\n{\"slot\"");
  }
  // A real client is still served at once.
  test::RawClient client(server.endpoint());
  limit_reads(client, std::chrono::seconds(1));
  const auto res = client.exchange(request("GET", "/api/state"));
  EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
  EXPECT_EQ(res.body(), R"({"state":1})");
  // Every half-open one is closed once its header deadline has passed
  // (or earlier, to make room).
  for (auto& c : half_open) {
    limit_reads(*c, std::chrono::seconds(3));
    EXPECT_TRUE(c->closed_by_server());
  }
  // At most one connection may remain, the served client's own.
  EXPECT_TRUE(testing::eventually([&] { return server.server().connection_count() <= 1; }));
}

// With a cap of 4 and long deadlines, twenty half-header connections from one address must
// displace each other, never the two older connections from another address, one of which is
// mid-request.
TEST(HttpServerDeadlines, ACrowdAtTheCapMakesRoomFromItsOwnConnections) {
  auto options = short_deadlines();
  options.max_connections = 4;
  options.header_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  // No request here grows slow, however busy the machine.
  options.slow_client_after = std::chrono::seconds(30);
  test::LoopbackServer server(make_router(), options);
  // An operator keeps two connections, idle between requests. The next
  // request on the second is on its way when the crowd comes (as when its
  // task has yet to read it on a busy machine): it is older than any of the
  // crowd's connections.
  std::vector<std::unique_ptr<test::RawClient>> operators;
  for (int i = 0; i < 2; ++i) {
    operators.push_back(std::make_unique<test::RawClient>(server.endpoint(), asio::ip::make_address("127.0.0.2")));
    limit_reads(*operators.back(), std::chrono::seconds(30));
    EXPECT_EQ(operators.back()->exchange(request("GET", "/api/state")).result(), http::status::ok);
  }
  const std::string next = request("GET", "/api/state");
  const std::size_t half = next.size() / 2;
  // Sends about half the request, so this connection is both older than the crowd and in the
  // middle of a header.
  operators[1]->send(next.substr(0, half));
  // A crowd at another address connects over and over, sending half a
  // header each time.
  std::vector<std::unique_ptr<test::RawClient>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<test::RawClient>(server.endpoint(), asio::ip::make_address("127.0.0.3")));
    crowd.back()->send("GET /api/state HTTP/1.1\r\nHost: gate");
  }
  // It made room from its own connections: the operator's are still there,
  // the request on its way included.
  try {
    EXPECT_EQ(operators[0]->exchange(next).result(), http::status::ok);
    operators[1]->send(next.substr(half));
    EXPECT_EQ(operators[1]->read_response().result(), http::status::ok);
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "an operator's connection was cut: " << e.what();
  }
}

// All four places are held by idle clients from four different addresses, and the idle timeout is
// far off. A newcomer from a fifth address must still eventually get a 200.
TEST(HttpServerDeadlines, IdleClientsOfManyAddressesMakeRoomForANewcomer) {
  auto options = short_deadlines();
  options.max_connections = 4;
  options.idle_timeout = std::chrono::minutes(5);
  test::LoopbackServer server(make_router(), options);
  // Every place held by a client of an address of its own that asked once
  // and keeps its connection.
  std::vector<std::unique_ptr<test::RawClient>> idle;
  for (const auto& address : test::loopback_addresses("127.0.1.1", 4)) {
    idle.push_back(std::make_unique<test::RawClient>(server.endpoint(), address));
    limit_reads(*idle.back(), std::chrono::seconds(30));
    ASSERT_EQ(idle.back()->exchange(request("GET", "/api/state")).result(), http::status::ok);
  }
  // One of them makes room for a client of another address.
  EXPECT_TRUE(test::eventually([&] {
    // A fresh connection each try, since a refused attempt gives 0 and is retried.
    return status_from(server.endpoint(), asio::ip::make_address("127.0.0.2"), request("GET", "/api/state")) == 200u;
  }));
}

// A keep-alive connection left idle past 400 ms is closed. So is a body that stops after 8 of
// 100,000 bytes, which at the 1 MiB/s minimum should have taken about a tenth of a second.
TEST(HttpServerDeadlines, IdleKeepAliveAndStalledBodiesAreClosed) {
  test::LoopbackServer server(make_router(), short_deadlines());
  {
    test::RawClient idle(server.endpoint());
    limit_reads(idle, std::chrono::seconds(3));
    EXPECT_EQ(status_line(idle.exchange(request("GET", "/api/state"))), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle.closed_by_server());
  }
  {
    test::RawClient stalled(server.endpoint());
    limit_reads(stalled, std::chrono::seconds(3));
    stalled.send("POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 100000\r\n\r\n{\"slot\":");
    EXPECT_TRUE(stalled.closed_by_server());
  }
}

// At 1 byte per second, 100,000 bytes would be allowed about 28 hours. So the closing here comes
// from the 300 ms stall timeout, with each body stopping after 10 bytes.
TEST(HttpServerDeadlines, BodiesThatGoQuietAreCutAndGiveTheirPlaceUp) {
  auto options = short_deadlines();
  // The rate alone would let either body take hours.
  options.min_body_bytes_per_second = 1;
  options.header_timeout = std::chrono::seconds(30);
  options.body_stall_timeout = std::chrono::milliseconds(300);
  // One large body per address, so the retry below succeeds only once the quiet connection's place
  // has been given back. A 100-byte body is small (at most 1000), and a 100,000-byte one is large.
  options.max_bodies_per_address = 1;
  options.small_body_limit = 1000;
  test::LoopbackServer server(make_router(), options);
  struct Case {
    const char* what;
    std::size_t length;
  };
  for (const Case c : {Case{"small", 100}, Case{"large", 100'000}}) {
    SCOPED_TRACE(c.what);
    const std::string head = "POST /api/slate-image HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                             "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    test::RawClient quiet(server.endpoint());
    quiet.send(head);
    ASSERT_EQ(quiet.read_response().result(), http::status::continue_);
    quiet.send("part of it");
    EXPECT_TRUE(closed_within(quiet, std::chrono::seconds(10)));
    // A large body's place went with it (as the connection ends): the
    // address may send another.
    std::unique_ptr<test::RawClient> next;
    // Each attempt opens a new client, sends the header and succeeds on the interim 100.
    ASSERT_TRUE(test::eventually([&] {
      next = std::make_unique<test::RawClient>(server.endpoint());
      next->send(head);
      return next->read_response().result() == http::status::continue_;
    }));
    next->send(std::string(c.length, 'x'));
    EXPECT_EQ(next->read_response().body(), std::to_string(c.length) + " bytes");
  }
}

// Opens a connection from `from` with a receive buffer of a few KiB that asks
// for `path` `times` times in a row and then reads nothing.
std::unique_ptr<asio::ip::tcp::socket> non_reader(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                                                  const asio::ip::address& from, std::string_view path, int times) {
  // The receive buffer is set before `connect`, so the socket starts with a small window. With 20
  // requests for 16 MiB each, the server's writes soon stall.
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->open(asio::ip::tcp::v4());
  socket->set_option(asio::socket_base::receive_buffer_size(4096));
  socket->bind({from, 0});
  socket->connect(server);
  std::string requests;
  for (int i = 0; i < times; ++i) requests += request("GET", path);
  // All requests go out in one write and nothing is ever read. The caller owns the socket and must
  // keep `io` alive while using it.
  asio::write(*socket, asio::buffer(requests));
  return socket;
}

// Four places are held by clients whose answers stall. A newcomer must eventually be served in
// three setups: from another address, from the stalled clients' own address, and with each stalled
// client on an address of its own.
TEST(HttpServerDeadlines, ClientsThatTakeNoAnswerMakeRoomForOthers) {
  auto options = short_deadlines();
  options.max_connections = 4;
  options.write_timeout = std::chrono::minutes(5);
  options.answer_stall_timeout = std::chrono::milliseconds(200);
  // Room is made for another address at once, and for the same address
  // once the answer has stalled; when each of them has an address of its
  // own, for anyone once the answer has stalled.
  struct Case {
    const char* readers;  // the first of their addresses
    int addresses;
    const char* newcomer;
  };
  for (const Case c : {Case{"127.0.0.1", 1, "127.0.0.2"}, Case{"127.0.0.1", 1, "127.0.0.1"},
                       Case{"127.0.1.1", 4, "127.0.0.2"}}) {
    SCOPED_TRACE(std::string(c.newcomer) + " after readers from " + std::to_string(c.addresses) + " address(es)");
    test::LoopbackServer server(make_router(), options);
    // Every place taken by a client that asks for more than its socket can
    // hold, over and over, and takes none of it.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
    const auto readers = test::loopback_addresses(c.readers, c.addresses);
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(non_reader(io, server.endpoint(), readers[i % readers.size()], "/big", 20));
    }
    for (auto& s : stalled) {
      pollfd p{s->native_handle(), POLLIN, 0};
      // Waits until each stalled client has some answer bytes, so every place is held by an answer
      // in progress before the newcomer comes.
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no answer began";
    }
    EXPECT_TRUE(test::eventually([&] {
      test::RawClient client(server.endpoint(), asio::ip::make_address(c.newcomer));
      return client.exchange(request("GET", "/api/state")).result() == http::status::ok;
    }));
    // The one that made room was cut (reset, as it left requests unread).
    EXPECT_TRUE(test::eventually([&] {
      return std::any_of(stalled.begin(), stalled.end(), [](auto& s) {
        tcp_info info{};
        socklen_t size = sizeof info;
        ::getsockopt(s->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
        return info.tcpi_state != TCP_ESTABLISHED;
      });
    }));
  }
}

TEST(HttpServerDeadlines, ARequestOnItsWayKeepsItsPlaceWhileAnotherCanGiveWay) {
  auto options = short_deadlines();
  options.max_connections = 4;
  // Nothing grows slow while the test runs, however busy the machine.
  options.header_timeout = std::chrono::minutes(5);
  options.write_timeout = std::chrono::minutes(5);
  options.slow_client_after = std::chrono::minutes(5);
  options.answer_stall_timeout = std::chrono::minutes(5);
  test::LoopbackServer server(make_router(), options);
  // A client whose request is on its way: half its header so far.
  test::RawClient arriving(server.endpoint(), asio::ip::make_address("127.0.0.2"));
  limit_reads(arriving, std::chrono::seconds(30));
  arriving.send("GET /api/state HTTP/1.1\r\nHost: 127");
  // Three clients of one address that ask and never read take the other
  // places.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < 3; ++i) {
    // Each stalled client must have begun receiving before the next one is opened, so all three
    // places are clearly held by answers.
    stalled.push_back(non_reader(io, server.endpoint(), asio::ip::make_address("127.0.0.1"), "/big", 20));
    pollfd p{stalled.back()->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no answer began";
  }
  // A newcomer takes a reader's place, and the request on its way is served.
  EXPECT_EQ(status_from(server.endpoint(), asio::ip::make_address("127.0.0.3"), request("GET", "/api/state")), 200u);
  try {
    arriving.send(".0.0.1\r\n\r\n");
    EXPECT_EQ(arriving.read_response().result(), http::status::ok);
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "the request on its way was cut: " << e.what();
  }
}

// While both places hold handlers still at work, each further connection gets a 503 without
// sending anything, and the log records the refusal only once.
TEST(HttpServerDeadlines, BeyondTheCapWithNobodyWaitingNewClientsGet503) {
  // Requests whose handlers are still at work keep their places.
  auto options = short_deadlines();
  options.max_connections = 2;
  Router router = make_router();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> holding{0};
  // `holding` is captured by reference so the test thread sees the count. `released` is copied, so
  // each handler polls its own shared future.
  router.route(http::verb::get, "/api/hold", [&, released](HttpRequest, PathParams) -> asio::awaitable<HttpResponse> {
    ++holding;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Polls the future with a 5 ms timer instead of waiting on it, so the handler never blocks the
    // thread running the server.
    while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return make_response(http::status::no_content);
  });
  std::mutex m;
  std::string log;
  options.log = [&](std::string_view l) {
    std::lock_guard lock(m);
    log += std::string(l) + "\n";
  };
  test::LoopbackServer server(std::move(router), options);
  test::RawClient hold1(server.endpoint()), hold2(server.endpoint());
  hold1.send(request("GET", "/api/hold"));
  hold2.send(request("GET", "/api/hold"));
  ASSERT_TRUE(test::eventually([&] { return holding == 2; }));
  for (int i = 0; i < 3; ++i) {
    test::RawClient extra(server.endpoint());
    limit_reads(extra, std::chrono::seconds(2));
    // The 503 comes unasked, as soon as the connection is accepted. The test sends no request.
    EXPECT_EQ(status_line(extra.read_response()), "HTTP/1.1 503 Service Unavailable");
  }
  // Lets both held handlers finish, and each answers 204.
  release->set_value();
  EXPECT_EQ(hold1.read_response().result(), http::status::no_content);
  EXPECT_EQ(hold2.read_response().result(), http::status::no_content);
  std::lock_guard lock(m);
  // Said once, not once per refused connection.
  EXPECT_EQ(log, "too many HTTP connections (2 open): refusing new ones until some close\n");
}

// A fixed websocket handshake for the `/hold` route, with every header an upgrade needs.
const std::string kUpgrade =
    "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A websocket route whose connections stay until the client closes.
Router router_with_held_websockets() {
  Router router = make_router();
  // Reads one message. `as_tuple` turns a close or error into a value, so the handler ends quietly
  // when the client goes away.
  router.websocket("/hold", [](WebsocketStream ws) -> asio::awaitable<void> {
    boost::beast::flat_buffer b;
    co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
  });
  return router;
}

// Two websockets fill their budget. Three more upgrades get a 503 with a fixed text and are
// closed. Ten plain clients are still served, and a websocket's place is reused once it closes.
TEST(HttpServerBudgets, WebsocketsBeyondTheirBudgetAreRefusedAndRequestsStillServed) {
  auto options = short_deadlines();
  options.max_connections = 8;
  options.max_websockets = 100;  // held to a quarter of the connections: 2
  options.header_timeout = std::chrono::seconds(30);
  std::mutex m;
  std::string log;
  options.log = [&](std::string_view l) {
    std::lock_guard lock(m);
    log += std::string(l) + "\n";
  };
  test::LoopbackServer server(router_with_held_websockets(), options);
  auto ws1 = std::make_unique<test::RawClient>(server.endpoint());
  test::RawClient ws2(server.endpoint());
  EXPECT_EQ(status_line(ws1->exchange(kUpgrade)), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(status_line(ws2.exchange(kUpgrade)), "HTTP/1.1 101 Switching Protocols");
  // Each refused upgrade closes its connection, and all three give one log line between them.
  for (int i = 0; i < 3; ++i) {
    test::RawClient extra(server.endpoint());
    limit_reads(extra, std::chrono::seconds(5));
    const HttpResponse refused = extra.exchange(kUpgrade);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.body(), "Too many live-state connections are open; try again later");
    EXPECT_TRUE(extra.closed_by_server());
  }
  // Ten clients that keep their connections: the requests' room is the rest.
  std::vector<std::unique_ptr<test::RawClient>> keepers;
  // Ten keep-alive clients, more than the six places the two websockets leave. All ten must still
  // get a 200.
  for (int i = 0; i < 10; ++i) {
    keepers.push_back(std::make_unique<test::RawClient>(server.endpoint()));
    limit_reads(*keepers.back(), std::chrono::seconds(5));
    EXPECT_EQ(keepers.back()->exchange(request("GET", "/api/state")).result(), http::status::ok) << i;
  }
  // A place left by a websocket is taken by the next one.
  ws1.reset();
  EXPECT_TRUE(test::eventually([&] {
    test::RawClient again(server.endpoint());
    limit_reads(again, std::chrono::seconds(5));
    return again.exchange(kUpgrade).result() == http::status::switching_protocols;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(log, "too many live-state websockets (2 per address, 2 in all): refusing new ones until some close\n");
}

// The sixteen connections allow four websockets in all, and at most two from one address.
TEST(HttpServerBudgets, OneAddressTakesOnlyItsShareOfTheWebsockets) {
  auto options = short_deadlines();
  options.max_connections = 16;  // websockets: 4 in all
  options.max_websockets_per_address = 2;
  options.header_timeout = std::chrono::seconds(30);
  test::LoopbackServer server(router_with_held_websockets(), options);
  std::vector<std::unique_ptr<test::RawClient>> held;
  auto upgrade_from = [&](const char* address) {
    held.push_back(std::make_unique<test::RawClient>(server.endpoint(), asio::ip::make_address(address)));
    limit_reads(*held.back(), std::chrono::seconds(5));
    return held.back()->exchange(kUpgrade).result_int();
  };
  struct Case {
    const char* address;
    unsigned status;
  };
  // A client that wants them all gets its share; the next client its own,
  // until the budget as a whole is full.
  for (const Case c : {Case{"127.0.0.1", 101}, Case{"127.0.0.1", 101}, Case{"127.0.0.1", 503},
                       Case{"127.0.0.1", 503}, Case{"127.0.0.2", 101}, Case{"127.0.0.2", 101},
                       Case{"127.0.0.3", 503}}) {
    // `held.size() - 1` counts the upgrades tried before this one, to say which step failed.
    EXPECT_EQ(upgrade_from(c.address), c.status) << c.address << " after " << held.size() - 1 << " upgrades";
  }
}

// Room for 4 large bodies, 2 per address, that may take their time; bodies
// up to `small_body_limit` are small.
HttpServerOptions bodies_budget(std::size_t small_body_limit) {
  auto options = short_deadlines();
  options.max_connections = 16;  // bodies: 4 in all
  options.max_bodies_per_address = 2;
  options.header_timeout = std::chrono::seconds(30);
  // A rate of 1 byte per second means no body is ever cut for slowness while these tests wait.
  options.min_body_bytes_per_second = 1;
  options.small_body_limit = small_body_limit;
  return options;
}

// Bodies wait for their place before the interim 100. So two 100s from one address fill its
// allowance, and a third body is refused with a 503 before any of it is sent.
TEST(HttpServerBudgets, StalledBodiesAreHeldToAnAllowancePerAddress) {
  // These bodies count as large ones.
  test::LoopbackServer server(make_router(), bodies_budget(4));
  // Each asks for the go-ahead, which the server gives once the body has its
  // place: the test goes on only when both places are taken.
  const std::string stalled = "POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  std::vector<std::unique_ptr<test::RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<test::RawClient>(server.endpoint()));
    held.back()->send(stalled);
    // Blocks until the 100 arrives, which proves the body holds a place.
    ASSERT_EQ(held.back()->read_response().result(), http::status::continue_);
  }
  // A third body from the same address is refused before it is sent.
  {
    test::RawClient more(server.endpoint());
    limit_reads(more, std::chrono::seconds(5));
    more.send(stalled);
    const HttpResponse res = more.read_response();
    EXPECT_EQ(status_line(res), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(res.body(), "Too many requests from this address are still sending their body; try again later");
    EXPECT_TRUE(more.closed_by_server());
  }
  // Requests without a body, and bodies from another address, go on.
  test::RawClient get(server.endpoint());
  EXPECT_EQ(get.exchange(request("GET", "/api/state")).result(), http::status::ok);
  test::RawClient other(server.endpoint(), asio::ip::make_address("127.0.0.2"));
  // Also a large 10-byte body, but from another address with its own allowance.
  EXPECT_EQ(other.exchange(request("POST", "/api/route", "application/json", R"({"slot":5})")).body(), "slot 5");
  // A body that arrives gives its place back.
  held[0]->send(R"({"slot":6})");
  // Sending the promised 10 bytes completes the request and gives that place back.
  EXPECT_EQ(held[0]->read_response().body(), "slot 6");
  test::RawClient next(server.endpoint());
  EXPECT_EQ(next.exchange(request("POST", "/api/route", "application/json", R"({"slot":7})")).body(), "slot 7");
}

// With the limit at 100, a 101-byte body is large and four such bodies fill every place. Bodies of
// at most 100 bytes are served even from a full address, and a large one from a new address is
// refused because the total is full.
TEST(HttpServerBudgets, SmallBodiesNeverWaitOnTheBodiesBudget) {
  test::LoopbackServer server(make_router(), bodies_budget(100));
  // Two addresses hold every place with large bodies that never come.
  const std::string large = "POST /api/slate-image HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                            "Content-Length: 101\r\n\r\n";
  std::vector<std::unique_ptr<test::RawClient>> held;
  for (const char* address : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    held.push_back(std::make_unique<test::RawClient>(server.endpoint(), asio::ip::make_address(address)));
    held.back()->send(large);
    ASSERT_EQ(held.back()->read_response().result(), http::status::continue_);
  }
  struct Case {
    const char* address;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"127.0.0.1", request("POST", "/api/route", "application/json", R"({"slot":5})"), "slot 5"},
      {"127.0.0.3", request("POST", "/api/route", "application/json", R"({"slot":6})" + std::string(90, ' ')),
       "slot 6"},
      {"127.0.0.3", large, "Too many requests from this address are still sending their body; try again later"},
  };
  for (const Case& c : cases) {
    test::RawClient client(server.endpoint(), asio::ip::make_address(c.address));
    limit_reads(client, std::chrono::seconds(5));
    EXPECT_EQ(client.exchange(c.request).body(), c.answer) << c.address;
  }
}

// The figures the flood tests print: how long the plain request took.
std::chrono::milliseconds timed_get_state(const asio::ip::tcp::endpoint& server, unsigned& status) {
  // The time covers connecting as well as the exchange.
  const auto started = std::chrono::steady_clock::now();
  test::RawClient client(server);
  limit_reads(client, std::chrono::seconds(10));
  status = client.exchange(request("GET", "/api/state")).result_int();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// 1200 upgrades from 40 addresses with default options: exactly 128 are accepted and the other
// 1072 refused with 503. A plain GET must still get a 200 while a broadcast goes out to the
// accepted ones.
TEST(HttpServerFlood, ThousandsOfLiveStateWebsocketsLeaveTheApiAnswering) {
  test::raise_open_file_limit();
  BroadcastHub hub;
  Router router = make_router();
  router.websocket("/live", live_state_websocket(LiveStateFeed{
                              .first_text = [] { return std::string(R"({"stored":true})"); },
                              .subscribe = [hub] { return hub.subscribe(); },
                          }));
  test::LoopbackServer server(std::move(router), HttpServerOptions{}, 4);
  test::ConnectionFlood flood(server.endpoint(), {.sources = test::loopback_addresses("127.0.1.1", 40)});
  auto answers =
      flood.open_each_answered(test::websocket_upgrade_request("/live", "127.0.0.1"), 1200, std::chrono::seconds(10));
  EXPECT_EQ(answers[101], 128);
  EXPECT_EQ(answers[503], 1200 - 128);
  // Sent just before the timed GET, so the request is answered while that broadcast is still going
  // out.
  hub.send(std::make_shared<const std::string>(R"({"live":true})"));
  unsigned status = 0;
  const auto took = timed_get_state(server.endpoint(), status);
  EXPECT_EQ(status, 200u);
  // Printed for a person to read. Only the status is checked.
  std::printf("GET /api/state beside 1200 websocket clients: %lld ms\n", static_cast<long long>(took.count()));
}

// 600 uploads announce 2,000,000 bytes and send none. All but 16 of them must be refused or closed
// within 30 s, and a GET still gets a 200.
TEST(HttpServerFlood, HundredsOfStalledUploadsLeaveTheApiAnswering) {
  test::raise_open_file_limit();
  test::LoopbackServer server(make_router(), HttpServerOptions{}, 4);
  test::ConnectionFlood flood(server.endpoint());
  const std::string stalled = "POST /api/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2000000\r\n\r\n";
  for (int i = 0; i < 600; ++i) flood.open(stalled);
  // All but one address's allowance are answered (refused) or closed.
  EXPECT_GE(flood.wait_answered(600 - 16, std::chrono::seconds(30)), 600u - 16);
  unsigned status = 0;
  const auto took = timed_get_state(server.endpoint(), status);
  EXPECT_EQ(status, 200u);
  std::printf("GET /api/state beside 600 stalled uploads: %lld ms\n", static_cast<long long>(took.count()));
}

// An open dashboard: a live-state websocket from `from`, read when asked.
class Dashboard {
 public:
  // `io_` is declared before `ws_`, so it exists when the stream is built on it.
  Dashboard(const asio::ip::tcp::endpoint& server, const asio::ip::address& from, std::string_view target)
      : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4());
    // Bound before `connect`, so the connection comes from `from` and counts against that
    // address's budgets.
    socket.bind({from, 0});
    socket.connect(server);
    ws_.handshake("127.0.0.1", target);
    // A dashboard cut meanwhile fails the test rather than hanging it.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Whether a frame reading `text` comes before the connection ends.
  bool receives(std::string_view text) {
    // Frames with other text, such as the first text sent on connecting, are skipped until the
    // wanted one arrives. Any read error, including the 30 s timeout, gives false.
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return false;
      if (boost::beast::buffers_to_string(buffer.data()) == text) return true;
    }
  }

 private:
  asio::io_context io_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

// A crowd larger than the 64 places sends only request lines and reconnects whenever it is cut.
// Meanwhile an operator holding two dashboards from its own address must have twenty rounds of
// requests answered and both dashboards kept live.
TEST(HttpServerFlood, HalfOpenClientsFromManyAddressesLeaveAnOperatorWithDashboardsServed) {
  // More clients than the server has places, each sending the first line of
  // a request and no more, and coming back whenever it is cut: from two
  // connections an address, and from one.
  struct Case {
    const char* what;
    int addresses;
  };
  for (const Case c : {Case{"two per address", 40}, Case{"one per address", 80}}) {
    SCOPED_TRACE(c.what);
    BroadcastHub hub;
    Router router = make_router();
    router.websocket("/live", live_state_websocket(LiveStateFeed{
                                  .first_text = [] { return std::string("STORED"); },
                                  .subscribe = [hub] { return hub.subscribe(); },
                              }));
    HttpServerOptions options;
    options.max_connections = 64;
    // The crowd keeps its places until it is cut to make room.
    options.header_timeout = std::chrono::minutes(5);
    test::LoopbackServer server(std::move(router), options);
    const auto operator_address = asio::ip::make_address("127.0.0.200");
    Dashboard board1(server.endpoint(), operator_address, "/live");
    Dashboard board2(server.endpoint(), operator_address, "/live");
    // Both dashboards must be subscribed before the flood begins, so their later reception shows
    // they were kept.
    ASSERT_TRUE(test::eventually([&] { return hub.subscriber_count() == 2; }));

    test::ReturningFlood flood(server.endpoint(), {.sources = test::loopback_addresses("127.0.1.1", c.addresses)}, 80,
                               "GET / HTTP/1.1\r\n");
    // Every place is taken, and the crowd comes back for more.
    ASSERT_TRUE(test::eventually([&] { return server.server().connection_count() >= 64 && flood.cut() >= 16; },
                                 std::chrono::seconds(60)));
    // The operator asks, each time on a connection of its own.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(status_from(server.endpoint(), operator_address, request("GET", "/api/state")), 200u) << i;
      EXPECT_EQ(status_from(server.endpoint(), operator_address,
                            request("POST", "/api/route", "application/json", R"({"slot":5})")),
                200u)
          << i;
    }
    // Its dashboards are still live.
    ASSERT_TRUE(hub.send("after the flood"));
    EXPECT_TRUE(board1.receives("after the flood"));
    EXPECT_TRUE(board2.receives("after the flood"));
  }
}

// For both a POST and a DELETE, no Origin, or an Origin naming the same host and port as Host, may
// pass. Any other origin, a trailing slash, "null", an empty origin or a file origin gets a 403,
// and so does a websocket upgrade from a foreign origin.
TEST(HttpServerOrigin, OnlyTheGatewaysOwnPagesAndNonBrowsersMayAsk) {
  // "gateway" stands for a name the operator lets the gateway answer to.
  HttpServerOptions options;
  options.allowed_hosts = AllowedHosts({"gateway"});
  test::LoopbackServer server(make_router(), options);
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "gateway:8080", true},
      {"http://gateway:8080", "gateway:8080", true},
      {"http://GATEWAY:8080", "gateway:8080", true},
      {"http://gateway", "gateway:80", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.example", "gateway:8080", false},
      {"http://gateway:8081", "gateway:8080", false},
      {"http://gateway:8080.evil.example", "gateway:8080", false},
      {"http://gateway:8080/", "gateway:8080", false},
      {"null", "gateway:8080", false},
      {"", "gateway:8080", false},
      {"file://", "gateway:8080", false},
  };
  for (const auto& c : cases) {
    // The two methods are told apart by their first letter: P means the POST with a JSON body, D
    // the DELETE of a preset.
    for (const char* method : {"POST", "DELETE"}) {
      std::string raw = std::string(method) + (method[0] == 'P' ? " /api/route" : " /api/presets/p1") +
                        " HTTP/1.1\r\nHost: " + c.host + "\r\n";
      if (c.origin) raw += std::string("Origin: ") + c.origin + "\r\n";
      const std::string body = R"({"slot":1})";
      if (method[0] == 'P') raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      raw += "\r\n";
      if (method[0] == 'P') raw += body;
      test::RawClient client(server.endpoint());
      const auto res = client.exchange(raw);
      if (c.allowed) {
        // "Allowed" means only "not 403". Whatever status the route then gives is accepted.
        EXPECT_NE(res.result_int(), 403) << method << " " << (c.origin ? c.origin : "(none)");
      } else {
        EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden") << method << " " << c.origin;
      }
    }
  }
  // A websocket from another site's page is refused before the upgrade.
  test::RawClient ws(server.endpoint());
  const auto res = ws.exchange(
      "GET /ws HTTP/1.1\r\nHost: gateway\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden");
}

// Names given to `for_this_machine` match without regard to case or a trailing dot. Loopback, IP
// literals, localhost and the machine's own hostname also pass, as does a request with no Host.
// Malformed hosts, unknown names, and names that merely begin with an allowed one all get a 403.
TEST(HttpServerHost, OnlyTheGatewaysOwnNamesAreAnswered) {
  // A page from a name an attacker re-points at the gateway's address
  // passes the Origin check (its Origin and Host agree); only its Host
  // gives it away.
  HttpServerOptions options;
  options.allowed_hosts = AllowedHosts::for_this_machine({"studio-gw.example", "Relay.Example."});
  test::LoopbackServer server(make_router(), options);
  // Zeroed and read with one byte to spare, so the name always ends with a terminator.
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  struct Case {
    std::string host;  // empty: no Host header
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true},
      {"192.0.2.10", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LOCALHOST.", true},
      {std::string(own), true},
      {std::string(own) + ":8080", true},
      {"studio-gw.example:8080", true},
      {"relay.example", true},
      {"", true},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example:8080", false},
      {"studio-gw.example.evil:8080", false},
      {"[::1", false},
      {"[::1]:99999", false},
      {"[evil.example]", false},
      {"127.0.0.1:80:80", false},
      {"evil.example:", false},
  };
  const std::string body = R"({"slot":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string host_line = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    const std::string origin = c.host.empty() ? "" : "Origin: http://" + c.host + "\r\n";
    // Each host is tried on a JSON POST with a matching Origin, on a plain page request and on a
    // websocket upgrade.
    const std::vector<std::string> requests = {
        "POST /api/route HTTP/1.1\r\n" + host_line + origin + "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "GET / HTTP/1.1\r\n" + host_line + "\r\n",
        "GET /ws HTTP/1.1\r\n" + host_line + origin +
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    };
    for (const auto& raw : requests) {
      // Labels the request by method and path: the first space from index 5 ends "POST
      // /api/route", "GET /" or "GET /ws".
      SCOPED_TRACE(raw.substr(0, raw.find(' ', 5)));
      test::RawClient client(server.endpoint());
      const auto res = client.exchange(raw);
      if (c.allowed) {
        EXPECT_NE(res.result_int(), 403);
      } else {
        EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden");
        // A refusal is a JSON object with exactly one field, "error", whose text names
        // VANTORELLE_ALLOWED_HOSTS.
        EXPECT_EQ(res[http::field::content_type], "application/json");
        const auto error = nlohmann::json::parse(res.body());
        EXPECT_EQ(error.size(), 1u);
        EXPECT_NE(error.at("error").get<std::string>().find("VANTORELLE_ALLOWED_HOSTS"), std::string::npos);
      }
    }
  }
}

TEST(HttpServerHost, TheOperatorsListIsReadAsHostNames) {
  // Entries are trimmed, lower-cased and stripped of a trailing dot. Empty entries and repeats are
  // dropped. Entries carrying a scheme or a port are refused and listed separately.
  const HostNameList list = parse_host_name_list(" gw.example ,Studio.Example.,, http://x.example, gw.example, a:80 ");
  EXPECT_EQ(list.names, (std::vector<std::string>{"gw.example", "studio.example"}));
  EXPECT_EQ(list.refused, (std::vector<std::string>{"http://x.example", "a:80"}));
}

}  // namespace
}  // namespace vantorelle
