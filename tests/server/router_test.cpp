/*
 * Tests the HTTP router and the helpers it relies on: which route patterns it accepts, how it
 * treats websocket paths, percent decoding, UTF-8 checking, JSON media-type detection and the
 * application route table built from api_routes(). Each request goes through run, which spawns
 * Router::handle as a coroutine on a private io_context and collects the response from a future.
 * The route-table tests fill ApiHandlers through the member pointer in each RouteSpec, so every
 * declared route is checked against the handler it names.
 */
#include "server/router.hpp"

#include "common/utf8.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/json_body.hpp"
#include "server/route_table.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;

// io.run returns only once the spawned coroutine has finished, so f.get never blocks and rethrows
// anything the handler threw; 11 is Beast's encoding of HTTP/1.1.
HttpResponse run(const Router& router, http::verb method, std::string target) {
  asio::io_context io;
  HttpRequest req{method, target, 11};
  auto f = asio::co_spawn(io, router.handle(std::move(req)), asio::use_future);
  io.run();
  return f.get();
}

// Handler for tests where only registration matters; it ignores the request and the parameters.
asio::awaitable<HttpResponse> ok(HttpRequest, PathParams) { co_return make_response(http::status::ok, "ok"); }

TEST(RouterTest, RefusesMalformedOrDuplicateRoutes) {
  Router r;
  r.route(http::verb::get, "/api/sites/:id", ok);
  // Duplicates are keyed by method and pattern: the same GET is refused, while DELETE on the same
  // pattern is accepted.
  EXPECT_THROW(r.route(http::verb::get, "/api/sites/:id", ok), std::invalid_argument);
  EXPECT_NO_THROW(r.route(http::verb::delete_, "/api/sites/:id", ok));
  // A pattern must start with '/', have no empty segment or trailing slash, and name its
  // parameters.
  EXPECT_THROW(r.route(http::verb::get, "api/state", ok), std::invalid_argument);
  EXPECT_THROW(r.route(http::verb::get, "/api//state", ok), std::invalid_argument);
  EXPECT_THROW(r.route(http::verb::get, "/api/state/", ok), std::invalid_argument);
  EXPECT_THROW(r.route(http::verb::get, "/api/:", ok), std::invalid_argument);
  r.websocket("/ws", [](WebsocketStream) -> asio::awaitable<void> { co_return; });
  // A path held by a websocket route cannot also take an HTTP route.
  EXPECT_THROW(r.route(http::verb::get, "/ws", ok), std::invalid_argument);
}

// The request carries every upgrade header, but handle gets no connection to upgrade, so the
// router answers 426 without calling the websocket handler.
TEST(RouterTest, WebsocketRouteWithoutAConnectionCannotBeUpgraded) {
  Router r;
  r.websocket("/ws", [](WebsocketStream) -> asio::awaitable<void> { co_return; });
  asio::io_context io;
  HttpRequest req{http::verb::get, "/ws", 11};
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto f = asio::co_spawn(io, r.handle(std::move(req)), asio::use_future);
  io.run();
  const HttpResponse res = f.get();
  EXPECT_EQ(res.result(), http::status::upgrade_required);
  EXPECT_EQ(res.body(), "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(RouterTest, PercentDecodingLeavesBrokenEscapesAlone) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"site-1", "site-1"}, {"a%20b", "a b"},   {"a+b", "a+b"},   {"%41%4a%4A", "AJJ"},
      {"%", "%"},           {"%4", "%4"},       {"%zz1", "%zz1"}, {"100%25", "100%"},
      {"%2F..%2F", "/../"}, {"%00x", std::string("\0x", 2)},
  };
  // Only a complete %XX with hex digits in either case is decoded, so a lone %, %4 and %zz stay
  // literal and + is not a space; decoded '/' and NUL come out as plain bytes, e.g. "100%25" gives
  // "100%".
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(RouterTest, Utf8CheckRefusesWhatIsNotWellFormed) {
  // Good inputs include U+10FFFF and U+D7FF, the edges just inside the allowed range; the bad ones
  // cover overlong forms, truncation, a surrogate, a value above U+10FFFF and a lone continuation
  // byte.
  for (const char* good : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xA5", "\xF4\x8F\xBF\xBF",
                           "\xED\x9F\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF0\x80\x80\x80", "\x80", "a\xC3(b"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(JsonBodyTest, MediaTypesThatCountAsJson) {
  for (const char* yes : {"application/json", "APPLICATION/JSON", "application/json; charset=utf-8",
                          "application/json;charset=\"utf-8\"", "application/problem+json",
                          "application/vnd.gateway.v1+json ; q=1", "application/json;"}) {
    EXPECT_TRUE(is_json_media_type(yes)) << yes;
  }
  for (const char* no : {"", "json", "text/json", "application/jsonp", "application/json5", "application/xml",
                         "application/json+xml", "application/ json", "application/json; charset",
                         "application/json; a=\"open", "application/json x", "multipart/form-data+json"}) {
    EXPECT_FALSE(is_json_media_type(no)) << no;
  }
  // Texts that differ from the expected ones only in case, each in a buffer
  // of exactly its own size, so a compare that reads one byte too far shows.
  for (std::string_view text : {"\tapplication/Json", "Application/JSON", "application/Problem+JSON"}) {
    // The vector holds no terminating NUL, and the leading tab shows that leading whitespace is
    // skipped.
    std::vector<char> exact(text.begin(), text.end());
    EXPECT_TRUE(is_json_media_type({exact.data(), exact.size()})) << text;
  }
}

TEST(RouteTableTest, EveryRouteReachesItsOwnHandler) {
  ApiHandlers handlers;
  for (const RouteSpec& r : api_routes()) {
    // Each stub echoes its route name and its id, so a route wired to the wrong member shows up in
    // the body.
    handlers.*(r.handler) = [name = std::string(r.name)](HttpRequest, PathParams p) -> asio::awaitable<HttpResponse> {
      co_return make_response(http::status::ok, name + (p.empty() ? "" : " " + p.get("id")));
    };
  }
  const Router router = build_route_table(std::move(handlers));
  for (const RouteSpec& r : api_routes()) {
    std::string target(r.path);
    const bool has_id = target.find(":id") != std::string::npos;
    // "x%2D1" must arrive as "x-1", which proves that path parameters are decoded before the
    // handler sees them.
    if (has_id) target.replace(target.find(":id"), 3, "x%2D1");
    const HttpResponse res = run(router, r.method, target);
    EXPECT_EQ(res.body(), std::string(r.name) + (has_id ? " x-1" : "")) << r.path;
  }
}

TEST(RouteTableTest, UnwrittenHandlersAnswerNotImplemented) {
  // With no handlers, every API route and /ws answer 501 in JSON, an unmatched path gets an empty
  // 404, and a known path with an unregistered method gets 405.
  const Router router = build_route_table({});
  for (const RouteSpec& r : api_routes()) {
    const HttpResponse res = run(router, r.method, std::string(r.path));
    EXPECT_EQ(res.result(), http::status::not_implemented) << r.path;
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), R"({"error":"not implemented"})");
  }
  EXPECT_EQ(run(router, http::verb::get, "/ws").result(), http::status::not_implemented);
  // The fallback stands in for the dashboard: an empty 404.
  const HttpResponse other = run(router, http::verb::get, "/api/sites/");
  EXPECT_EQ(other.result(), http::status::not_found);
  EXPECT_EQ(other.body(), "");
  EXPECT_EQ(run(router, http::verb::patch, "/api/route").result(), http::status::method_not_allowed);
}

TEST(RouteTableTest, WebsocketHandlerAndFallbackAreUsedWhenGiven) {
  ApiHandlers handlers;
  handlers.ws_handler = [](WebsocketStream) -> asio::awaitable<void> { co_return; };
  handlers.serve_frontend = [](HttpRequest req, PathParams) -> asio::awaitable<HttpResponse> {
    co_return make_response(http::status::ok, "frontend " + std::string(req.target()));
  };
  const Router router = build_route_table(std::move(handlers));
  const HttpResponse ws = run(router, http::verb::get, "/ws");
  // Once ws_handler is set, a plain GET reaches the upgrade check and fails it with 400.
  EXPECT_EQ(ws.result(), http::status::bad_request);
  EXPECT_EQ(ws.body(), "Connection header did not include 'upgrade'");
  // Any method on a path that matches no API route, including a trailing-slash variant, falls
  // through to serve_frontend.
  EXPECT_EQ(run(router, http::verb::delete_, "/favicon.svg").body(), "frontend /favicon.svg");
  EXPECT_EQ(run(router, http::verb::get, "/api/state/").body(), "frontend /api/state/");
}

}  // namespace
}  // namespace vantorelle
