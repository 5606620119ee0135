#include "server/http_server.hpp"

#include "common/as_tuple.hpp"
#include "common/repeated_lines.hpp"
#include "common/ascii.hpp"
#include "common/thread_annotations.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "server/api_error.hpp"
#include "server/websocket.hpp"

namespace vantorelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a kept-alive connection reads at once of the next request's first
// bytes; the parser reads the rest.
constexpr std::size_t kFirstRead = 4096;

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
    if (res.find(http::field::content_length) == res.end()) res.content_length(ResponseBody::size(res.body()));
    res.body().clear();
  } else {
    res.erase(http::field::transfer_encoding);
    res.content_length(ResponseBody::size(res.body()));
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

// The origin's host and port as a Host header would name them, with the
// scheme's default port left out; empty when the text is no http(s) origin
// (browsers send "null" from sandboxed and file pages).
std::string origin_authority(std::string_view origin) {
  std::string_view default_port;
  if (origin.size() > 7 && ascii_iequals(origin.substr(0, 7), "http://")) {
    origin.remove_prefix(7);
    default_port = ":80";
  } else if (origin.size() > 8 && ascii_iequals(origin.substr(0, 8), "https://")) {
    origin.remove_prefix(8);
    default_port = ":443";
  } else {
    return {};
  }
  if (origin.find_first_of("/?#@ \t") != std::string_view::npos) return {};
  if (origin.size() > default_port.size() && origin.ends_with(default_port)) origin.remove_suffix(default_port.size());
  return std::string(origin);
}

std::string_view host_without_default_port(std::string_view host) {
  // Browsers leave the default port out of Origin; a Host may carry it.
  for (std::string_view port : {":80", ":443"}) {
    if (host.size() > port.size() && host.ends_with(port)) return host.substr(0, host.size() - port.size());
  }
  return host;
}

// Whether a browser sent this request from a page of another site. Browsers
// name the page's origin on every cross-site request that could change
// something (form posts, fetches, websockets); tools such as curl and the
// encoders send none and are not affected.
bool from_another_site(const HttpRequest& req) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  const std::string authority = origin_authority(origin->value());
  if (authority.empty()) return true;
  const std::string_view host = host_without_default_port(req[http::field::host]);
  return !ascii_iequals(authority, host);
}

// The answer to a request that names the gateway by a name it does not
// answer to.
HttpResponse wrong_host_response(std::string_view host) {
  return json_response(http::status::forbidden,
                       error_body("this gateway answers only to its IP addresses, localhost and its own host names, "
                                  "and \"" + std::string(host) +
                                  "\" is none of them (an operator can add names in VANTORELLE_ALLOWED_HOSTS)"));
}

// What the process may still open beside the connections: relays' sockets,
// FFmpeg pipes, files.
std::size_t connection_cap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto files = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t room = files > 512 ? (files - 256) / 2 : files / 4;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

// So many connections at once make a crowd, whose memory is handed back to
// the system once it has gone.
constexpr std::size_t kCrowd = 128;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::string_view kTooManyWebsockets = "Too many live-state connections are open; try again later";
constexpr std::string_view kTooManyBodies =
    "Too many requests from this address are still sending their body; try again later";

// A client's address as one key, whichever family the listener accepted it on.
asio::ip::address client_address(const tcp::socket& socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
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

  // How many connections a client address holds, and how many of them are
  // live-state websockets: those have a budget of their own, so they count
  // for nothing when room is made at the cap (evict_for_locked).
  struct AddressLoad {
    std::size_t connections = 0;
    std::size_t websockets = 0;
    std::size_t counted() const { return connections - websockets; }
  };

  struct Connection {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::ip::address address;
    // Its address's entry in `load_from`, which lives as long as it does.
    AddressLoad* load = nullptr;
    // What the connection is doing, and since when: this decides whether,
    // and how soon, it makes room for a newcomer at the cap (see
    // evict_for_locked).
    enum class Phase {
      Starting,   // accepted, its task not yet run
      Arriving,   // its request not yet whole: nothing of it, part of its
                  // header, or a small body still coming
      Idle,       // kept alive after an answer, nothing of its next request yet
      Busy,       // a handler at work, or a large body arriving on its budget
      Answering,  // an answer going out
      Closing,    // its last answer sent; draining what the client still sends
      Websocket,  // a live-state websocket, on its own budget
    };
    Phase phase = Phase::Starting;
    // When the phase began (for a new connection's first request, when its
    // task began to read it); while answering, when its client last took
    // part of the answer.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // It has made room for a newcomer and ends at its next wait, whatever it
    // does meanwhile. A cancellation posted before its task runs would reach
    // the task where it cannot end cleanly, so one still starting is not
    // cancelled (by this or by stop()): it sees it as it begins.
    bool leaving = false;
    // Its place in the queue of its phase (see GivingWay).
    std::list<Connection*>* queue = nullptr;
    std::list<Connection*>::iterator place{};
  };

  // The connections in the order they may make room at the cap, one queue
  // per kind (see evict_for_locked). A connection joins the back of its
  // queue when its phase begins, so each queue stays ordered by `since`,
  // oldest first, and the one to give way is found at a front, however many
  // are open.
  struct GivingWay {
    std::list<Connection*> starting;   // Starting
    std::list<Connection*> arriving;   // Arriving, Closing
    std::list<Connection*> idle;       // Idle
    std::list<Connection*> answering;  // Answering, by when the client last took part
    std::list<Connection*> never;      // Busy, Websocket, and those leaving
  };

  // Connections of one kind that their clients hold open (live-state
  // websockets, bodies still arriving): at most `total` at once, and at most
  // `per_address` from one client address, so no client takes them all.
  struct AddressBudget {
    std::string_view what;      // "live-state websockets"
    std::string_view until;     // "close"
    std::size_t total = 0;
    std::size_t per_address = 0;
    std::size_t taken = 0;
    std::map<asio::ip::address, std::size_t> by_address;
    // Set while places are being refused, so that is logged once (and,
    // through refusal_lines, at most once a minute).
    bool refusing = false;
  };

  asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint bound;

  mutable Mutex mutex;
  mutable std::condition_variable connection_ended;
  bool stopped VANTORELLE_GUARDED_BY(mutex) = false;
  // Set while new connections are being refused, so that is logged once.
  bool refusing VANTORELLE_GUARDED_BY(mutex) = false;
  // A crowd that keeps coming back starts a spell of refusals every time a
  // place frees; each kind of refusal is logged at most once a minute.
  mutable RepeatedLines refusal_lines{RepeatedLines::Settings{.subject = RepeatedLines::kRefusals}};
  std::size_t max_connections = 0;
  // The most connections open at once since memory was last handed back.
  std::size_t crowd VANTORELLE_GUARDED_BY(mutex) = 0;
  std::uint64_t next_id VANTORELLE_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, Connection> connections VANTORELLE_GUARDED_BY(mutex);
  // What each client address holds of them; entries stay put in a map, so
  // each connection keeps a pointer to its own.
  std::map<asio::ip::address, AddressLoad> load_from VANTORELLE_GUARDED_BY(mutex);
  GivingWay giving_way VANTORELLE_GUARDED_BY(mutex);

  // Their counts change under `mutex` (take_place, release_place).
  AddressBudget websockets{.what = "live-state websockets", .until = "close", .by_address = {}};
  AddressBudget bodies{.what = "request bodies in progress", .until = "end", .by_address = {}};

  // Holds one place of a budget for as long as it lives; empty when the
  // place was refused.
  class BudgetPlace {
   public:
    BudgetPlace() = default;
    BudgetPlace(std::shared_ptr<State> state, AddressBudget& budget, asio::ip::address address)
        : state_(std::move(state)), budget_(&budget), address_(std::move(address)) {}
    BudgetPlace(BudgetPlace&& other) noexcept = default;
    BudgetPlace& operator=(BudgetPlace&& other) noexcept {
      BudgetPlace old(std::move(*this));
      state_ = std::move(other.state_);
      budget_ = other.budget_;
      address_ = std::move(other.address_);
      return *this;
    }
    ~BudgetPlace() {
      if (state_) state_->release_place(*budget_, address_);
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
    AddressBudget* budget_ = nullptr;
    asio::ip::address address_;
  };
  BudgetPlace take_place(AddressBudget& budget, const asio::ip::address& address) VANTORELLE_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    std::size_t& from_address = budget.by_address[address];
    if (budget.taken >= budget.total || from_address >= budget.per_address) {
      if (from_address == 0) budget.by_address.erase(address);
      const bool first = !std::exchange(budget.refusing, true);
      lock.unlock();
      if (first) {
        log_refusals("too many " + std::string(budget.what) + " (" + std::to_string(budget.per_address) +
                     " per address, " + std::to_string(budget.total) + " in all): refusing new ones until some " +
                     std::string(budget.until));
      }
      return {};
    }
    budget.refusing = false;
    ++from_address;
    ++budget.taken;
    return BudgetPlace(shared_from_this(), budget, address);
  }
  void release_place(AddressBudget& budget, const asio::ip::address& address) VANTORELLE_EXCLUDES(mutex) {
    LockGuard lock(mutex);
    --budget.taken;
    const auto it = budget.by_address.find(address);
    if (it != budget.by_address.end() && --it->second == 0) budget.by_address.erase(it);
  }

  asio::awaitable<void> accept_loop();
  std::list<Connection*>& queue_for_locked(Connection::Phase phase) VANTORELLE_REQUIRES(mutex) {
    using Phase = Connection::Phase;
    switch (phase) {
      case Phase::Starting:
        return giving_way.starting;
      case Phase::Arriving:
      case Phase::Closing:
        return giving_way.arriving;
      case Phase::Idle:
        return giving_way.idle;
      case Phase::Answering:
        return giving_way.answering;
      case Phase::Busy:
      case Phase::Websocket:
        break;
    }
    return giving_way.never;
  }
  // Moves a connection to the back of `queue`.
  void enqueue_locked(Connection& c, std::list<Connection*>& queue) VANTORELLE_REQUIRES(mutex) {
    queue.splice(queue.end(), *c.queue, c.place);
    c.queue = &queue;
  }
  // The longest waiting of `queue` from `address`, if any.
  static Connection* first_from(const std::list<Connection*>& queue, const asio::ip::address& address) {
    const auto it =
        std::find_if(queue.begin(), queue.end(), [&](const Connection* c) { return c->address == address; });
    return it == queue.end() ? nullptr : *it;
  }
  static Connection* older(Connection* a, Connection* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return b->since < a->since ? b : a;
  }
  // Makes room for a newcomer from `newcomer` at the cap; false when no
  // connection may give way. In this order, the longest waiting first:
  //  1. One that waits on a slow client, whatever its address: its request
  //     still not whole slow_client_after the server began to read it, its
  //     client not letting go slow_client_after its last answer, or taking
  //     nothing of an answer for answer_stall_timeout. A client sends its
  //     request in a moment, so a slow one is what a flood is made of.
  //  2. An idle kept-alive one of the newcomer's own address, or one idle or
  //     answering of an address that holds at least two more connections
  //     than the newcomer's (live-state websockets, which have a budget of
  //     their own, not counted): so clients that ask and never read, or
  //     come back as fast as they are cut, keep only their own room.
  //  3. One whose request is still on its way, or whose task has yet to
  //     read it, however young: the newcomer's own address's first, and
  //     another address's only when its own has none. A crowd that comes
  //     back faster than its connections grow slow still finds room this
  //     way, but at the cost of its own: another client's request, which
  //     arrives whole at once but waits for its task on a busy machine, is
  //     cut only by a crowd of addresses that each hold none on its way,
  //     and, a newcomer being the youngest, only once the crowd has cut
  //     every older one.
  //  4. An idle kept-alive one of any address. It goes last: it has asked
  //     and taken its answer, and its client may be sending the next request
  //     on it as it is cut, which a client may send again by itself only
  //     when it changes nothing.
  // A request being served, a large body on its budget and a websocket never
  // give way.
  bool evict_for_locked(const asio::ip::address& newcomer) VANTORELLE_REQUIRES(mutex) {
    const auto now = std::chrono::steady_clock::now();
    Connection* chosen = nullptr;
    if (!giving_way.arriving.empty() && now - giving_way.arriving.front()->since >= options.slow_client_after) {
      chosen = giving_way.arriving.front();
    }
    if (!giving_way.answering.empty() && now - giving_way.answering.front()->since >= options.answer_stall_timeout) {
      chosen = older(chosen, giving_way.answering.front());
    }
    if (chosen == nullptr) {
      const auto own = load_from.find(newcomer);
      const std::size_t held = own == load_from.end() ? 0 : own->second.counted();
      for (Connection* c : giving_way.idle) {
        if (c->address == newcomer || c->load->counted() >= held + 2) {
          chosen = c;
          break;
        }
      }
      for (Connection* c : giving_way.answering) {
        if (chosen != nullptr && c->since >= chosen->since) break;
        if (c->load->counted() >= held + 2) {
          chosen = c;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      chosen = older(first_from(giving_way.arriving, newcomer), first_from(giving_way.starting, newcomer));
    }
    if (chosen == nullptr) {
      chosen = older(giving_way.arriving.empty() ? nullptr : giving_way.arriving.front(),
                     giving_way.starting.empty() ? nullptr : giving_way.starting.front());
    }
    if (chosen == nullptr && !giving_way.idle.empty()) chosen = giving_way.idle.front();
    if (chosen == nullptr) return false;
    chosen->leaving = true;
    enqueue_locked(*chosen, giving_way.never);
    if (chosen->phase != Connection::Phase::Starting) {
      asio::post(chosen->strand, [signal = chosen->signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    return true;
  }
  // A connection's task begins to read its first request: false when the
  // server has stopped meanwhile or it has already made room for another.
  bool begin(std::uint64_t id) VANTORELLE_EXCLUDES(mutex) {
    LockGuard lock(mutex);
    const auto it = connections.find(id);
    if (stopped || it == connections.end() || it->second.leaving) return false;
    set_phase_locked(it->second, Connection::Phase::Arriving);
    return true;
  }
  // A phase keeps the time it began, but an answer starts the clock again
  // with each part its client takes. One that is leaving stays as it is.
  void set_phase(std::uint64_t id, Connection::Phase phase) VANTORELLE_EXCLUDES(mutex) {
    LockGuard lock(mutex);
    const auto it = connections.find(id);
    if (it != connections.end()) set_phase_locked(it->second, phase);
  }
  void set_phase_locked(Connection& c, Connection::Phase phase) VANTORELLE_REQUIRES(mutex) {
    if (c.leaving || (c.phase == phase && phase != Connection::Phase::Answering)) return;
    if (phase == Connection::Phase::Websocket) ++c.load->websockets;
    c.phase = phase;
    c.since = std::chrono::steady_clock::now();
    enqueue_locked(c, queue_for_locked(phase));
  }
  // Answers 503 without reading anything and closes. The answer fits an
  // empty send buffer, so it is written at once or not at all.
  static void refuse_busy(tcp::socket socket) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  // A closing connection has had its last answer: it may make room for a
  // new one while it drains what the client still sends.
  asio::awaitable<void> close_after_answer(beast::tcp_stream& stream, std::uint64_t id) {
    set_phase(id, Connection::Phase::Closing);
    co_await linger_close(stream);
  }
  void start_connection(tcp::socket socket, asio::strand<asio::any_io_executor> strand);
  // A connection has ended: it leaves its queue and its address's count.
  void forget_locked(std::uint64_t id) VANTORELLE_REQUIRES(mutex) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    c.queue->erase(c.place);
    if (c.phase == Connection::Phase::Websocket) --c.load->websockets;
    if (--c.load->connections == 0) load_from.erase(c.address);
    connections.erase(it);
  }
  asio::awaitable<void> serve(tcp::socket socket, asio::ip::address address, std::uint64_t id);
  // Reads the rest of a request's body: it must not go quiet for
  // body_stall_timeout, and must be whole by `deadline`; either ends it with
  // a timeout.
  asio::awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser,
                                        std::chrono::steady_clock::time_point deadline) const {
    while (!parser.is_done()) {
      stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + options.body_stall_timeout));
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }
  // Sends an answer part by part, noting each part the client takes: one
  // that takes nothing for answer_stall_timeout may make room for a new
  // connection (within the stream's own deadline).
  asio::awaitable<error_code> write_answer(beast::tcp_stream& stream, std::uint64_t id, HttpResponse& answer) {
    http::serializer<false, ResponseBody> serializer(answer);
    set_phase(id, Connection::Phase::Answering);
    while (!serializer.is_done()) {
      auto [ec, n] = co_await http::async_write_some(stream, serializer, kTuple);
      if (ec) co_return ec;
      if (!serializer.is_done()) set_phase(id, Connection::Phase::Answering);
    }
    set_phase(id, Connection::Phase::Busy);
    co_return error_code{};
  }
  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }
  void log_refusals(std::string_view line) const {
    if (auto admitted = refusal_lines.admit(line)) log(*admitted);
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
  const asio::ip::address address = client_address(socket);
  UniqueLock lock(mutex);
  if (stopped) return;
  if (connections.size() >= max_connections && !evict_for_locked(address)) {
    const bool first = !std::exchange(refusing, true);
    lock.unlock();
    refuse_busy(std::move(socket));
    if (first) {
      log_refusals("too many HTTP connections (" + std::to_string(max_connections) +
                   " open): refusing new ones until some close");
    }
    return;
  }
  refusing = false;
  const std::uint64_t id = next_id++;
  AddressLoad& load = load_from[address];
  ++load.connections;
  Connection& c =
      connections.emplace(id, Connection{.strand = strand, .signal = signal, .address = address, .load = &load})
          .first->second;
  c.queue = &giving_way.starting;
  c.place = giving_way.starting.insert(giving_way.starting.end(), &c);
  crowd = std::max(crowd, connections.size());
  lock.unlock();
  asio::co_spawn(strand, serve(std::move(socket), address, id),
                 asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id, signal](std::exception_ptr e) {
                   bool crowd_gone = false;
                   {
                     LockGuard lock(self->mutex);
                     self->forget_locked(id);
                     crowd_gone = self->crowd >= kCrowd && self->connections.size() <= kCrowd / 8;
                     if (crowd_gone) self->crowd = 0;
                   }
                   self->connection_ended.notify_all();
                   // The allocator keeps what a crowd of clients used (in an
                   // arena per thread) for ever unless asked to give it back.
                   if (crowd_gone) ::malloc_trim(0);
                   if (e) self->log_panic(e);
                 }));
}

asio::awaitable<void> HttpServer::State::serve(tcp::socket socket, asio::ip::address address, std::uint64_t id) {
  using Phase = Connection::Phase;
  if (!begin(id)) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool kept_alive = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);

    if (!kept_alive) {
      stream.expires_after(options.header_timeout);
    } else {
      stream.expires_after(options.idle_timeout);
      if (buffer.size() == 0) {
        // Idle until the next request begins; from its first byte on it is
        // a request arriving like any other.
        set_phase(id, Phase::Idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
        if (ec) co_return;  // the client closed, or let the time pass
        buffer.commit(n);
      }
      set_phase(id, Phase::Arriving);
    }
    kept_alive = true;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    BudgetPlace body_place;
    if (!ec && !parser.is_done()) {
      // A small body (every JSON body of the API) is read as part of its
      // request and waits on no budget; a large one (a picture) holds a
      // place of the bodies' budget while it arrives.
      const auto announced = parser.content_length();
      if (!announced || *announced > options.small_body_limit) {
        set_phase(id, Phase::Busy);
        body_place = take_place(bodies, address);
        if (!body_place) {
          HttpResponse refusal = plain_text_response(http::status::service_unavailable, std::string(kTooManyBodies));
          finish_response(refusal, parser.get().version(), false, false);
          if (!co_await write_answer(stream, id, refusal)) co_await close_after_answer(stream, id);
          co_return;
        }
      }
      // The body's own deadline: a grace period plus its length at the
      // slowest rate accepted (a chunked body is given the largest allowed).
      const std::uint64_t length = announced.value_or(options.body_limit);
      const auto rate = std::max<std::size_t>(options.min_body_bytes_per_second, 1);
      const auto deadline =
          std::chrono::steady_clock::now() + options.header_timeout + std::chrono::milliseconds(length * 1000 / rate);
      // Clients that ask before sending a body get the go-ahead here; a body
      // announced too long was already refused with the header.
      if (ascii_iequals(parser.get()[http::field::expect], "100-continue")) {
        stream.expires_at(deadline);
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        std::tie(ec, n) = co_await http::async_write(stream, go_on, kTuple);
      }
      if (!ec) ec = co_await read_body(stream, buffer, parser, deadline);
      // Read whole (or failed): from here on it is a plain request.
      body_place = BudgetPlace();
    }
    set_phase(id, Phase::Busy);
    // A connection that ran out of time is closed without an answer.
    if (ec == beast::error::timeout) co_return;
    if (ec) {
      if (auto refusal = read_failure_response(ec)) {
        finish_response(*refusal, 11, false, false);
        if (!co_await write_answer(stream, id, *refusal)) co_await close_after_answer(stream, id);
      }
      co_return;
    }

    HttpRequest request = parser.release();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    // An answer to HEAD never carries a body, whoever wrote it.
    const bool head = request.method() == http::verb::head;

    stream.expires_after(options.write_timeout);
    Router::Match match;
    if (const std::string_view host = request[http::field::host]; !options.allowed_hosts->allows(host)) {
      // Before anything is routed: a page of a name re-pointed at our
      // address may not read or drive anything, the dashboard included.
      match.answer = wrong_host_response(host);
    } else if (from_another_site(request)) {
      // Another site's page may not drive the gateway through an operator's
      // browser; nothing is routed.
      match.answer = plain_text_response(http::status::forbidden, "Cross-site request refused");
    } else {
      match = router->match(request.method(), request.target());
    }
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
        BudgetPlace websocket_place = take_place(websockets, address);
        if (!websocket_place) {
          response = plain_text_response(http::status::service_unavailable, std::string(kTooManyWebsockets));
          close_after = true;
          break;
        }
        set_phase(id, Phase::Websocket);
        // From here on the websocket keeps its own time-outs.
        stream.expires_never();
        WebsocketStream ws(std::move(stream));
        if (co_await accept_websocket(ws, request)) co_await (*match.websocket)(std::move(ws));
        co_return;
      }
      case Router::Match::Kind::Handler: {
        std::optional<std::string> panic;
        try {
          // A handler may take its time (a save, a restart); the client's
          // deadline to take the answer starts when it is ready.
          stream.expires_never();
          response = co_await (*match.handler)(std::move(request), std::move(match.params));
          stream.expires_after(options.write_timeout);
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
    if (co_await write_answer(stream, id, response)) co_return;
    if (!response.keep_alive()) {
      co_await close_after_answer(stream, id);
      co_return;
    }
  }
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, HttpServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(router), std::move(options))) {
  State& s = *state_;
  s.max_connections = connection_cap(s.options.max_connections);
  const std::size_t quarter = std::max<std::size_t>(1, s.max_connections / 4);
  s.websockets.total = std::clamp<std::size_t>(s.options.max_websockets, 1, quarter);
  s.websockets.per_address = std::clamp<std::size_t>(s.options.max_websockets_per_address, 1, s.websockets.total);
  s.bodies.total = std::clamp<std::size_t>(s.options.max_bodies, 1, quarter);
  s.bodies.per_address = std::clamp<std::size_t>(s.options.max_bodies_per_address, 1, s.bodies.total);
  if (!s.options.allowed_hosts) s.options.allowed_hosts = AllowedHosts::for_this_machine();
}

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
    LockGuard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, c] : state_->connections) {
      if (c.phase != State::Connection::Phase::Starting && !c.leaving) open.push_back(c);
    }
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
  LockGuard lock(state_->mutex);
  return state_->connections.size();
}

bool HttpServer::wait_until_idle(std::chrono::milliseconds timeout) const {
  UniqueLock lock(state_->mutex);
  return state_->connection_ended.wait_for(
      lock.native(), timeout, [&]() VANTORELLE_REQUIRES(state_->mutex) { return state_->connections.empty(); });
}

}  // namespace vantorelle
