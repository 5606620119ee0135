#pragma once
// The HTTP/1.1 server: accepts connections on one listening address and
// serves each as a coroutine on a strand of its own, request after request
// on a kept-alive connection, through a shared read-only Router. Websocket
// routes take their connection over after the handshake.
//
// What the server itself answers (the request never reaches a handler):
//  - a body longer than the body limit, whether announced by Content-Length
//    or found while reading chunks: 413 text/plain "Failed to buffer the
//    request body: length limit exceeded", then the connection closes;
//  - a header block larger than the header limit: 431, then close;
//  - a malformed request: 400, then close;
//  - a request whose Host is not one the gateway answers to (see
//    allowed_hosts.hpp): 403 with a JSON error, API, websocket and dashboard
//    files alike;
//  - a websocket upgrade beyond the websockets' own budget: 503 text/plain,
//    then close;
//  - a request body beyond its address's allowance of bodies in progress:
//    503 text/plain before the body is read, then close.
// Every answer carries Content-Length (none for 1xx, 204 and 304) and Date;
// the Connection header follows the request's keep-alive wish.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/expected.hpp"
#include "server/allowed_hosts.hpp"
#include "server/router.hpp"

namespace vantorelle {

struct HttpServerOptions {
  std::size_t body_limit = 2 * 1024 * 1024;
  std::uint32_t header_limit = 64 * 1024;
  // Gets one "panic: ..." line when a handler throws; the client then gets
  // 500 and its connection closes. Unset: the line is dropped.
  std::function<void(std::string_view)> log;
  // A new connection's first request header must be complete within this
  // time, so a client that opens a connection and sends part of a header
  // cannot hold it.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept-alive connection waits this long for its next request (header
  // included), then closes.
  std::chrono::milliseconds idle_timeout{30'000};
  // A body must arrive at least this fast (after a grace of header_timeout),
  // so a 2 MiB body may take 42 s (and see body_stall_timeout).
  std::size_t min_body_bytes_per_second = 64 * 1024;
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections served at once (websockets included); the count is also
  // kept well under the process's open-file limit, which the relays share.
  // At the cap a new connection takes the place of another, the longest
  // waiting first: first of one that waits on a slow client, whatever its
  // address (see slow_client_after and answer_stall_timeout); else of one
  // idle between requests of its own address, or one idle or answering of an
  // address that holds at least two more connections than the newcomer's,
  // live-state websockets not counted; else of one whose request is still
  // on its way (nothing, part of its header or a small body so far); else
  // of any idle one. Only when there is none (every place serving a
  // request, a large body or a websocket) is it answered 503 and closed at
  // once. So clients, from one address or from a crowd of them, cannot keep
  // others out however they ask, read or reconnect.
  std::size_t max_connections = 512;
  // The Host names answered; unset, this machine's own
  // (AllowedHosts::for_this_machine).
  std::optional<AllowedHosts> allowed_hosts = std::nullopt;
  // Live-state websockets and large bodies still arriving are held open by
  // their clients, so each kind has a budget of its own, and plain requests
  // always keep the rest of the connections: both budgets together take at
  // most half of max_connections. Within each budget one client address
  // has at most its allowance, so no client (nor a handful) can take it all.
  // Beyond them an upgrade is refused, and a large body is refused before it
  // is read.
  std::size_t max_websockets = 128;
  std::size_t max_websockets_per_address = 16;
  std::size_t max_bodies = 128;
  std::size_t max_bodies_per_address = 16;
  // A body announced no longer than this (every JSON body of the API) is
  // read as part of its request: it takes no place of the bodies' budget,
  // and its connection may make room for a new one while it arrives, as one
  // still sending its header may. Only longer ones (the slate picture) wait
  // on the budget.
  std::size_t small_body_limit = 64 * 1024;
  // A body that sends nothing for this long is cut, and gives its place up.
  std::chrono::milliseconds body_stall_timeout{5'000};
  // A request still arriving this long after the server began to read it,
  // or a connection whose client has not let go this long after its last
  // answer, waits on a slow client and makes room for a new one first. A
  // client sends its request at once (a lost segment of it comes again well
  // within this), so until then it is a request on its way and keeps its
  // place while anything else can give way.
  std::chrono::milliseconds slow_client_after{1'000};
  // A connection whose client has taken nothing of its answer for this long
  // makes room for a new one as a slow client's does (the answer's own
  // deadline is write_timeout).
  std::chrono::milliseconds answer_stall_timeout{5'000};
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
             HttpServerOptions options = {});
  // Stops, as stop() does.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on `endpoint` with SO_REUSEADDR and starts accepting.
  // Port 0 takes a free port (see local_endpoint()). Call once.
  Expected<void, boost::system::error_code> listen(const boost::asio::ip::tcp::endpoint& endpoint);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Closes the listener and ends every open connection, websocket ones
  // included. Returns at once; each connection ends on its own strand.
  void stop();

  // Connections currently open.
  std::size_t connection_count() const;

  // Blocks until no connection is open or `timeout` has passed; true when
  // none is left. After stop(), this lets every connection finish ending
  // before the runtime under it stops: a connection parked outside the
  // runtime's own queues (a websocket waiting for the next broadcast) would
  // otherwise never end. Must not be called on a thread that runs them.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The Date header's form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace vantorelle
