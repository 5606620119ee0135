#pragma once
// The path router: exact paths whose `:name` segments stand for one
// non-empty path segment each, a handler per method, one websocket route
// kind, and a fallback that takes every request no route claims (a trailing
// "/" included), whatever its method. The router holds no state of its own
// beyond its table; it is built once and then shared read-only.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/http_message.hpp"

namespace vantorelle {

// The values of a route's `:name` segments, percent-decoded, valid UTF-8.
class PathParams {
 public:
  void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  // nullptr when the route has no such parameter.
  const std::string* find(std::string_view name) const;
  // The value, or "" when the route has no such parameter.
  const std::string& get(std::string_view name) const;
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest, PathParams)>;

// A websocket connection whose opening handshake has been answered.
using WebsocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using WebsocketHandler = std::function<boost::asio::awaitable<void>(WebsocketStream)>;

class Router {
 public:
  // The fallback answers 404 with an empty body until one is set.
  Router();

  // Registers `handler` for `method` on `pattern` ("/api/sites/:id/ingest").
  // Throws std::invalid_argument for a malformed pattern or a method that is
  // already registered on the same pattern.
  Router& route(http::verb method, std::string_view pattern, Handler handler);
  // A GET route that hands the connection to `handler` once the upgrade
  // checks pass and the handshake is answered.
  Router& websocket(std::string_view pattern, WebsocketHandler handler);
  Router& fallback(Handler handler);

  struct Match {
    enum class Kind {
      Handler,    // run `handler` with `params` (a route or the fallback)
      Websocket,  // upgrade, then run `websocket`
      Answer,     // the router answers by itself with `answer`
    };
    Kind kind = Kind::Answer;
    const Handler* handler = nullptr;
    const WebsocketHandler* websocket = nullptr;
    PathParams params;
    HttpResponse answer;
  };

  // Resolves a request by method and target (the query is ignored).
  //  - no route's path matches: the fallback;
  //  - the path matches but the method has no handler: 405 with an Allow
  //    header (HEAD is served by GET's handler; whoever sends the answer
  //    drops its body);
  //  - a `:name` value whose percent-decoding is not UTF-8: 400 plain text
  //    "Invalid URL: Invalid UTF-8 in `name`".
  Match match(http::verb method, std::string_view target) const;

  // Resolves and runs a request that has no connection behind it: a
  // websocket route answers as an upgrade that cannot take over a connection.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
  };
  struct Entry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<http::verb, Handler>> handlers;
    WebsocketHandler websocket;
  };

  Entry& entry_for(std::string_view pattern);

  std::vector<Entry> entries_;
  Handler fallback_;
};

// Percent-decodes "%XX" escapes; a "%" not followed by two hex digits stays
// as it is, and "+" is not a space.
std::string percent_decode(std::string_view text);

}  // namespace vantorelle
