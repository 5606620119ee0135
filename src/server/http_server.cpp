#include "server/http_server.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/websocket.hpp"

namespace vantorelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a refused connection may go on sending before it is cut.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

bool is_http_error(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category();
}

// The answer to a request that could not be read, or nullopt when there is
// nobody left to answer (clean end, a peer gone mid-request, I/O failure).
std::optional<HttpResponse> read_failure_response(const error_code& ec) {
  if (ec == http::error::body_limit) {
    return plain_text_response(http::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded");
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return make_response(http::status::request_header_fields_too_large);
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (is_http_error(ec)) return make_response(http::status::bad_request);
  return std::nullopt;
}

bool no_body_allowed(http::status s) {
  const unsigned code = static_cast<unsigned>(s);
  return code / 100 == 1 || code == 204 || code == 304;
}

// Fixes the framing headers of an answer just before it goes out.
void finish_response(HttpResponse& res, unsigned version, bool keep_alive, bool head_only) {
  res.version(version == 10 ? 10 : 11);
  if (no_body_allowed(res.result())) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
  } else if (head_only) {
    // The length of the body a GET would get, unless the router set it.
    if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
    res.body().clear();
  } else {
    res.erase(http::field::transfer_encoding);
    res.content_length(res.body().size());
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, http_date(std::chrono::system_clock::now()));
  res.keep_alive(keep_alive);
}

// Closes a connection after its last answer. Closing at once while the client
// still sends (the rest of a refused body, a pipelined request) would reset
// the connection and could destroy the answer before the client reads it, so
// the sending side is shut first and what the client still sends is read and
// dropped until it closes, for a bounded time.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream.expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
  }
  stream.socket().close(ec);
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::any_io_executor ex, std::shared_ptr<const Router> r, HttpServerOptions o)
      : executor(std::move(ex)),
        router(std::move(r)),
        options(std::move(o)),
        accept_strand(asio::make_strand(executor)),
        acceptor(accept_strand) {}

  struct Connection {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint bound;

  mutable std::mutex mutex;
  mutable std::condition_variable connection_ended;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Connection> connections;

  asio::awaitable<void> accept_loop();
  void start_connection(tcp::socket socket, asio::strand<asio::any_io_executor> strand);
  asio::awaitable<void> serve(tcp::socket socket);
  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }
  // A connection that ends by an exception (a websocket handler's, say) ends
  // alone; being stopped is no failure.
  void log_panic(std::exception_ptr e) const {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() != asio::error::operation_aborted) log(std::string("panic: ") + err.what());
    } catch (const std::exception& err) {
      log(std::string("panic: ") + err.what());
    } catch (...) {
      log("panic: unknown exception");
    }
  }
};

asio::awaitable<void> HttpServer::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto strand = asio::make_strand(executor);
    const asio::any_io_executor socket_executor = strand;
    auto [ec, socket] = co_await acceptor.async_accept(socket_executor, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: give the system a moment instead
      // of spinning, then go on serving.
      asio::steady_timer pause(accept_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    start_connection(std::move(socket), std::move(strand));
  }
}

void HttpServer::State::start_connection(tcp::socket socket, asio::strand<asio::any_io_executor> strand) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    id = next_id++;
    connections.emplace(id, Connection{strand, signal});
  }
  asio::co_spawn(strand, serve(std::move(socket)),
                 asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id, signal](std::exception_ptr e) {
                   {
                     std::lock_guard lock(self->mutex);
                     self->connections.erase(id);
                   }
                   self->connection_ended.notify_all();
                   if (e) self->log_panic(e);
                 }));
}

asio::awaitable<void> HttpServer::State::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);

    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (!ec && !parser.is_done()) {
      // Clients that ask before sending a body get the go-ahead here; a body
      // announced too long was already refused with the header.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        std::tie(ec, n) = co_await http::async_write(stream, go_on, kTuple);
      }
      if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
    }
    if (ec) {
      if (auto refusal = read_failure_response(ec)) {
        finish_response(*refusal, 11, false, false);
        auto [wec, wn] = co_await http::async_write(stream, *refusal, kTuple);
        if (!wec) co_await linger_close(stream);
      }
      co_return;
    }

    HttpRequest request = parser.release();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    // An answer to HEAD never carries a body, whoever wrote it.
    const bool head = request.method() == http::verb::head;

    Router::Match match = router->match(request.method(), request.target());
    HttpResponse response;
    bool close_after = false;
    switch (match.kind) {
      case Router::Match::Kind::Answer:
        response = std::move(match.answer);
        break;
      case Router::Match::Kind::Websocket: {
        if (auto refusal = websocket_upgrade_refusal(request)) {
          response = std::move(*refusal);
          break;
        }
        stream.expires_never();
        WebsocketStream ws(std::move(stream));
        if (co_await accept_websocket(ws, request)) co_await (*match.websocket)(std::move(ws));
        co_return;
      }
      case Router::Match::Kind::Handler: {
        std::optional<std::string> panic;
        try {
          response = co_await (*match.handler)(std::move(request), std::move(match.params));
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          panic = e.what();
        } catch (const std::exception& e) {
          panic = e.what();
        } catch (...) {
          panic = "unknown exception";
        }
        if (panic) {
          log("panic: " + *panic);
          response = make_response(http::status::internal_server_error);
          close_after = true;
        }
        break;
      }
    }

    finish_response(response, version, keep_alive && !close_after, head);
    auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
    if (wec) co_return;
    if (!response.keep_alive()) {
      co_await linger_close(stream);
      co_return;
    }
  }
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, HttpServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(router), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

Expected<void, error_code> HttpServer::listen(const tcp::endpoint& endpoint) {
  error_code ec;
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state_->bound = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return unexpected(ec);
  }
  asio::co_spawn(state_->accept_strand, state_->accept_loop(), asio::detached);
  return {};
}

tcp::endpoint HttpServer::local_endpoint() const { return state_->bound; }

void HttpServer::stop() {
  std::vector<State::Connection> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, c] : state_->connections) open.push_back(c);
  }
  asio::post(state_->accept_strand, [s = state_] {
    error_code ec;
    s->acceptor.close(ec);
  });
  for (auto& c : open) {
    asio::post(c.strand, [signal = c.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

bool HttpServer::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->connection_ended.wait_for(lock, timeout, [&] { return state_->connections.empty(); });
}

}  // namespace vantorelle
