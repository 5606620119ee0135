/*
 * Routes HTTP requests to handlers by method and path pattern. Each distinct pattern is one Entry
 * holding its split segments, its per-method handlers and an optional websocket handler, and
 * route, websocket and fallback add to these entries. match splits the request path, picks the
 * entry with the most literal segments, and returns one of three results: a ready answer (405 or
 * 400), a websocket handler, or a handler with the decoded path parameters. handle runs match,
 * then sends the answer, refuses the upgrade or calls the handler. It also empties HEAD bodies.
 */
#include "server/router.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <stdexcept>

#include "server/websocket.hpp"

namespace vantorelle {

namespace asio = boost::asio;

namespace {

// Example: "/api/sites/x" gives ["api","sites","x"], "/" gives [""], and "/a/" gives ["a",""].
// Patterns may not contain empty segments, so the root path and any path with a trailing slash
// match no entry and go to the fallback.
std::vector<std::string_view> split_path(std::string_view path) {
  // The path always starts with "/": the segments are what follows it.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

asio::awaitable<HttpResponse> not_found_empty(HttpRequest, PathParams) {
  co_return make_response(http::status::not_found);
}

}  // namespace

// A linear scan in insertion order; if a name appears twice, the first value is returned.
const std::string* PathParams::find(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return &v;
  }
  return nullptr;
}

const std::string& PathParams::get(std::string_view name) const {
  // A function-local static, so the reference returned for a missing name stays valid after the
  // call.
  static const std::string empty;
  const std::string* v = find(name);
  return v ? *v : empty;
}

// A '%' needs two characters after it. "%41" becomes 'A'. "%zz", or a '%' too close to the end, is
// copied unchanged. '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = ascii_hex_value(text[i + 1]);
      const int lo = ascii_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// With no fallback set, unmatched paths get an empty 404.
Router::Router() : fallback_(not_found_empty) {}

Router::Entry& Router::entry_for(std::string_view pattern) {
  // Patterns are compared as exact text, so a method and a websocket handler on the same pattern
  // share one Entry. Validation below runs only when a pattern is first added.
  for (auto& e : entries_) {
    if (e.pattern == pattern) return e;
  }
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  Entry e;
  e.pattern = std::string(pattern);
  for (std::string_view seg : split_path(pattern)) {
    if (seg.empty()) throw std::invalid_argument("route pattern has an empty segment: " + std::string(pattern));
    if (seg.front() == ':') {
      if (seg.size() == 1) throw std::invalid_argument("route parameter without a name: " + std::string(pattern));
      e.segments.push_back({std::string(seg.substr(1)), true});
    } else {
      e.segments.push_back({std::string(seg), false});
    }
  }
  entries_.push_back(std::move(e));
  return entries_.back();
}

Router& Router::route(http::verb method, std::string_view pattern, Handler handler) {
  if (!handler) throw std::invalid_argument("route without a handler: " + std::string(pattern));
  Entry& e = entry_for(pattern);
  // GET on a pattern counts as taken when a websocket handler already holds it. Router::websocket
  // makes the same check the other way round.
  const bool taken = (method == http::verb::get && e.websocket) ||
                     std::any_of(e.handlers.begin(), e.handlers.end(), [&](const auto& h) { return h.first == method; });
  if (taken) {
    throw std::invalid_argument("route registered twice: " + std::string(http::to_string(method)) + " " +
                                std::string(pattern));
  }
  e.handlers.emplace_back(method, std::move(handler));
  return *this;
}

Router& Router::websocket(std::string_view pattern, WebsocketHandler handler) {
  if (!handler) throw std::invalid_argument("websocket route without a handler: " + std::string(pattern));
  Entry& e = entry_for(pattern);
  const bool taken = e.websocket || std::any_of(e.handlers.begin(), e.handlers.end(),
                                                [](const auto& h) { return h.first == http::verb::get; });
  if (taken) throw std::invalid_argument("route registered twice: GET " + std::string(pattern));
  e.websocket = std::move(handler);
  return *this;
}

Router& Router::fallback(Handler handler) {
  if (!handler) throw std::invalid_argument("fallback without a handler");
  fallback_ = std::move(handler);
  return *this;
}

// Only entries with the same segment count as the path are candidates. The parameter values are
// decoded only after a handler has been found.
Router::Match Router::match(http::verb method, std::string_view target) const {
  const auto segments = split_path(target_path(target));

  // Literal segments win over parameters where two patterns could match.
  const Entry* best = nullptr;
  std::size_t best_literals = 0;
  for (const auto& e : entries_) {
    if (e.segments.size() != segments.size()) continue;
    bool ok = true;
    std::size_t literals = 0;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      if (e.segments[i].param) {
        // A parameter needs a non-empty segment. Because of the split, "/api/sites//ingest" does
        // not match "/api/sites/:id/ingest".
        ok = !segments[i].empty();
      } else {
        ok = e.segments[i].text == segments[i];
        ++literals;
      }
    }
    // The comparison is strict, so on a tie in literal count the entry registered first is kept.
    if (ok && (!best || literals > best_literals)) {
      best = &e;
      best_literals = literals;
    }
  }

  Match m;
  // When no pattern matches, the fallback gets every method, so an unknown path never produces a
  // 405.
  if (!best) {
    m.kind = Match::Kind::Handler;
    m.handler = &fallback_;
    return m;
  }

  auto find_handler = [&](http::verb v) -> const Handler* {
    for (const auto& [verb, h] : best->handlers) {
      if (verb == v) return &h;
    }
    return nullptr;
  };

  // http::verb::unknown never selects a handler and ends as a 405.
  const Handler* handler = method == http::verb::unknown ? nullptr : find_handler(method);
  bool websocket = method == http::verb::get && best->websocket;
  // HEAD borrows the GET handler unless a HEAD handler exists; handle later drops the body.
  if (!handler && !websocket && method == http::verb::head) {
    handler = find_handler(http::verb::get);
  }
  // The path matched but not the method. Allow lists the entry's methods, and each GET adds HEAD.
  // For example, GET and DELETE on one pattern give "GET,HEAD,DELETE".
  if (!handler && !websocket) {
    std::string allow;
    auto add = [&](http::verb v) {
      if (!allow.empty()) allow += ",";
      allow += std::string(http::to_string(v));
    };
    if (best->websocket) add(http::verb::get);
    for (const auto& [verb, h] : best->handlers) {
      add(verb);
      if (verb == http::verb::get) add(http::verb::head);
    }
    m.kind = Match::Kind::Answer;
    m.answer = make_response(http::status::method_not_allowed);
    m.answer.set(http::field::allow, allow);
    return m;
  }

  // Because the method check comes first, a 405 takes precedence over a bad parameter. Parameters
  // are added in pattern order.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = best->segments[i];
    if (!s.param) continue;
    std::string value = percent_decode(segments[i]);
    if (!is_valid_utf8(value)) {
      // Resets the result so the parameters already added do not travel with the 400.
      m = Match{};
      m.kind = Match::Kind::Answer;
      m.answer = plain_text_response(http::status::bad_request, "Invalid URL: Invalid UTF-8 in `" + s.text + "`");
      return m;
    }
    m.params.add(s.text, std::move(value));
  }

  if (websocket) {
    m.kind = Match::Kind::Websocket;
    m.websocket = &best->websocket;
  } else {
    m.kind = Match::Kind::Handler;
    m.handler = handler;
  }
  return m;
}

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  Match m = match(request.method(), request.target());
  switch (m.kind) {
    case Match::Kind::Answer:
      co_return std::move(m.answer);
    case Match::Kind::Websocket:
      // handle has no connection it can hand over, so a websocket match gets the refusal built for
      // a request that cannot be taken over.
      co_return websocket_upgrade_refusal(request, /*can_take_over=*/false).value();
    case Match::Kind::Handler:
      break;
  }
  const bool head = request.method() == http::verb::head;
  HttpResponse res = co_await (*m.handler)(std::move(request), std::move(m.params));
  // Content-Length is taken from the body before the body is cleared, so a HEAD reply reports the
  // size the GET reply would have.
  if (head) {
    res.content_length(ResponseBody::size(res.body()));
    res.body().clear();
  }
  co_return res;
}

}  // namespace vantorelle
