#include "srt/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorelle {
namespace {

using boost::system::error_code;

error_code last_library_error() { return {srt_getlasterror(nullptr), srt_library_category()}; }

// A failed bind or listen: the system's error when the system refused (so
// that "address not available" and "address in use" compare as such), else
// the library's.
error_code last_setup_error() {
  int system_error = 0;
  const int code = srt_getlasterror(&system_error);
  if (system_error != 0) return {system_error, boost::system::system_category()};
  return {code, srt_library_category()};
}

using srt_detail::to_endpoint;

template <class T>
error_code set_option(int socket, SRT_SOCKOPT option, const T& value) {
  if (srt_setsockflag(socket, option, &value, sizeof(value)) == SRT_ERROR) return last_library_error();
  return {};
}

error_code set_text_option(int socket, SRT_SOCKOPT option, const std::string& text) {
  if (srt_setsockflag(socket, option, text.data(), static_cast<int>(text.size())) == SRT_ERROR) {
    return last_library_error();
  }
  return {};
}

error_code make_non_blocking(int socket) {
  if (auto ec = set_option(socket, SRTO_RCVSYN, false)) return ec;
  return set_option(socket, SRTO_SNDSYN, false);
}

// Applies the settings to a socket that is neither bound nor connected yet.
error_code configure(int socket, const SrtSettings& settings, bool caller) {
  // The transmission type comes first: setting it resets the other options
  // to that type's defaults.
  if (auto ec = set_option(socket, SRTO_TRANSTYPE, SRTT_LIVE)) return ec;
  if (auto ec = set_option(socket, SRTO_MESSAGEAPI, true)) return ec;
  if (auto ec = make_non_blocking(socket)) return ec;
  const int latency = static_cast<int>(settings.latency_ms.value_or(kSrtDefaultLatencyMs));
  if (auto ec = set_option(socket, SRTO_RCVLATENCY, latency)) return ec;
  if (auto ec = set_option(socket, SRTO_PEERLATENCY, latency)) return ec;
  // The window first: the library caps the receive buffer at it. The
  // buffer is given in bytes of the packets' room (1500 less the IP and
  // UDP headers).
  const SrtBufferSizes sizes = srt_buffer_sizes(settings);
  if (auto ec = set_option(socket, SRTO_FC, sizes.flow_window_packets)) return ec;
  if (auto ec = set_option(socket, SRTO_RCVBUF, sizes.receive_packets * (1500 - 28))) return ec;
  if (settings.passphrase) {
    // The library's default already refuses a peer that does not encrypt;
    // stated here so that a passphrase can never end in a clear link.
    if (auto ec = set_option(socket, SRTO_ENFORCEDENCRYPTION, true)) return ec;
    if (auto ec = set_text_option(socket, SRTO_PASSPHRASE, *settings.passphrase)) return ec;
  }
  if (caller) {
    if (auto ec = set_option(socket, SRTO_CONNTIMEO, static_cast<int>(kSrtConnectTimeout.count()))) return ec;
  }
  if (caller && settings.stream_id && !settings.stream_id->empty()) {
    if (auto ec = set_text_option(socket, SRTO_STREAMID, *settings.stream_id)) return ec;
  }
  return {};
}

std::optional<std::string> stream_id_of(int socket) {
  std::array<char, 513> text{};
  int len = static_cast<int>(text.size());
  if (srt_getsockflag(socket, SRTO_STREAMID, text.data(), &len) == SRT_ERROR || len <= 0) return std::nullopt;
  return std::string(text.data(), static_cast<std::size_t>(std::min(len, 512)));
}

std::uint64_t count(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// The listener's callbacks: the decision, called by the library during each
// handshake, and the refusals of calls it let through.
class ListenHook : public std::enable_shared_from_this<ListenHook> {
 public:
  ListenHook(SrtListenCallback decide, SrtRefusalCallback refused)
      : decide_(std::move(decide)), refused_(std::move(refused)) {}

  static int invoke(void* opaque, SRTSOCKET socket, int, const sockaddr* peer, const char* stream_id);

  void refused(const SrtRefusedCall& call) const {
    try {
      refused_(call);
    } catch (...) {
      // Nothing may unwind into the library.
    }
  }

 private:
  SrtListenCallback decide_;
  SrtRefusalCallback refused_;
};

// The calls listeners let through whose handshakes the library is still
// finishing, by the library's id of the socket it made for each. The library
// may still refuse one (a passphrase on one side only, two different ones)
// and then says so in its log alone, naming that socket: the line is matched
// to the call here. A call leaves when it is accepted, refused, or forgotten
// after a while (a caller that gave up mid-handshake).
class HandshakesInFlight {
 public:
  static HandshakesInFlight& instance() {
    static HandshakesInFlight calls;
    return calls;
  }

  void let_through(SRTSOCKET socket, std::weak_ptr<const ListenHook> hook, SrtRefusedCall call) {
    const auto now = std::chrono::steady_clock::now();
    LockGuard lock(mutex_);
    std::erase_if(calls_, [&](const auto& entry) { return now - entry.second.at > kForgetAfter; });
    if (calls_.size() >= kMostCalls) return;
    calls_.insert_or_assign(socket, Call{std::move(hook), std::move(call), now});
  }

  void accepted(SRTSOCKET socket) {
    LockGuard lock(mutex_);
    calls_.erase(socket);
  }

  // On the library's thread, from its log line; the listener is told with
  // no lock of ours held.
  void refused(SRTSOCKET socket, int reason) {
    std::optional<Call> call;
    {
      LockGuard lock(mutex_);
      const auto it = calls_.find(socket);
      if (it == calls_.end()) return;
      call.emplace(std::move(it->second));
      calls_.erase(it);
    }
    const auto hook = call->hook.lock();
    if (!hook) return;
    call->call.reason = srt_rejection(reason);
    hook->refused(call->call);
  }

 private:
  // A handshake takes a few round trips; a caller repeats it for at most
  // its connect time-out (3 s by default).
  static constexpr auto kForgetAfter = std::chrono::seconds(30);
  // A flood of callers is not remembered without end.
  static constexpr std::size_t kMostCalls = 4096;

  struct Call {
    std::weak_ptr<const ListenHook> hook;
    SrtRefusedCall call;
    std::chrono::steady_clock::time_point at;
  };
  Mutex mutex_;
  std::unordered_map<SRTSOCKET, Call> calls_ VANTORELLE_GUARDED_BY(mutex_);
};

int ListenHook::invoke(void* opaque, SRTSOCKET socket, int, const sockaddr* peer, const char* stream_id) {
  auto* hook = static_cast<ListenHook*>(opaque);
  int reason = 0;
  try {
    SrtIncomingCall call;
    if (stream_id != nullptr && *stream_id != '\0') call.stream_id = std::string_view(stream_id);
    call.peer = to_endpoint(peer);
    const auto decision = hook->decide_ ? hook->decide_(call) : SrtCallDecision::accept();
    if (!decision.reject_reason) {
      if (hook->refused_) {
        SrtRefusedCall through;
        if (call.stream_id) through.stream_id.emplace(*call.stream_id);
        through.peer = call.peer;
        HandshakesInFlight::instance().let_through(socket, hook->weak_from_this(), std::move(through));
      }
      return 0;
    }
    reason = *decision.reject_reason;
  } catch (...) {
    reason = 1500;  // internal server error
  }
  // Below 1000 the reasons are the library's own and cannot be set.
  srt_setrejectreason(socket, reason >= SRT_REJC_PREDEFINED ? reason : SRT_REJC_PREDEFINED);
  return -1;
}

// The library's names of its own refusal reasons, as its log writes them,
// in the order of their numbers.
constexpr std::string_view kLibraryReasonNames[] = {
    "UNKNOWN",   "SYSTEM",    "PEER",     "RESOURCE",   "ROGUE",      "BACKLOG", "IPE",   "CLOSE",   "VERSION",
    "RDVCOOKIE", "BADSECRET", "UNSECURE", "MESSAGEAPI", "CONGESTION", "FILTER",  "GROUP", "TIMEOUT",
};
static_assert(std::size(kLibraryReasonNames) == SRT_REJ_TIMEOUT + 1);

// The socket and reason of the library's line for a handshake it refused
// after the listen callback:
//   "... @<socket>:newConnection: connection rejected due to: <why> - ERROR:<NAME>"
std::optional<std::pair<SRTSOCKET, int>> refused_handshake_in(std::string_view message) {
  constexpr std::string_view kMarker = ":newConnection: connection rejected due to: ";
  const auto marker = message.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto at = message.rfind('@', marker);
  if (at == std::string_view::npos) return std::nullopt;
  SRTSOCKET socket = 0;
  const auto digits = message.substr(at + 1, marker - at - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), socket);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::string_view kError = " - ERROR:";
  int reason = SRT_REJ_UNKNOWN;
  if (const auto error = message.find(kError, marker); error != std::string_view::npos) {
    auto name = message.substr(error + kError.size());
    name = name.substr(0, name.find_first_of(" \r\n"));
    for (std::size_t i = 0; i < std::size(kLibraryReasonNames); ++i) {
      if (kLibraryReasonNames[i] == name) reason = static_cast<int>(i);
    }
  }
  return std::pair(socket, reason);
}

}  // namespace

std::uint64_t rtt_whole_ms(std::chrono::nanoseconds rtt) noexcept {
  return rtt.count() > 0 ? static_cast<std::uint64_t>(rtt.count() / 1'000'000) : 0;
}

std::optional<SrtSocketStatsEntry> SrtStatsSource::sample(SrtStatsSide side) const {
  if (!state_) return std::nullopt;
  SRT_TRACEBSTATS perf{};
  bool sampled = false;
  // Never cleared, so that the interval counters are running totals too.
  state_->with_open_socket([&](int id) { sampled = srt_bistats(id, &perf, 0, 0) == 0; });
  if (!sampled) return std::nullopt;
  SrtSocketStatsEntry entry;
  const double rtt_ns = perf.msRTT * 1e6;
  entry.rtt_ms = std::isfinite(rtt_ns) && rtt_ns > 0
                     ? rtt_whole_ms(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(rtt_ns))))
                     : 0;
  if (side == SrtStatsSide::receiving) {
    entry.loss_packets = count(perf.pktRcvLossTotal);
    entry.retransmit_packets = count(perf.pktRcvRetrans);
  } else {
    entry.loss_packets = count(perf.pktSndLossTotal);
    entry.retransmit_packets = count(perf.pktRetransTotal);
  }
  return entry;
}

SrtSocket& SrtSocket::operator=(SrtSocket&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    executor_ = std::move(other.executor_);
    peer_ = std::move(other.peer_);
    stream_id_ = std::move(other.stream_id_);
  }
  return *this;
}

SrtSocket::~SrtSocket() { close(); }

bool SrtSocket::is_open() const noexcept { return state_ && !state_->is_closed(); }

void SrtSocket::close() noexcept {
  if (state_) state_->close();
}

Expected<std::size_t, error_code> SrtSocket::try_receive(std::span<std::byte> buffer) {
  if (!state_) return unexpected(error_code(boost::asio::error::bad_descriptor));
  return srt_detail::receive_now(state_->id(), buffer);
}

error_code SrtSender::send(std::span<const std::byte> message) const {
  if (!state_) return boost::asio::error::bad_descriptor;
  error_code result = boost::asio::error::bad_descriptor;
  state_->with_open_socket([&](int id) { result = srt_detail::send_now(id, message); });
  return result;
}

Expected<SrtListener, error_code> SrtListener::open(boost::asio::any_io_executor executor, const SrtEndpoint& local,
                                                    const SrtSettings& settings, SrtListenCallback on_call,
                                                    SrtRefusalCallback on_refused, int backlog) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  srt_detail::ensure_started(context);
  if (auto ec = validate(settings)) return unexpected(ec);
  const SRTSOCKET socket = srt_create_socket();
  if (socket == SRT_INVALID_SOCK) return unexpected(last_library_error());
  // Freed only after the library socket is closed (here on failure, by the
  // socket state otherwise), so the library never calls into freed memory.
  std::shared_ptr<ListenHook> hook;
  auto fail = [&](error_code ec) {
    srt_close(socket);
    return unexpected(ec);
  };
  if (auto ec = configure(socket, settings, false)) return fail(ec);
  if (on_call || on_refused) {
    hook = std::make_shared<ListenHook>(std::move(on_call), std::move(on_refused));
    if (srt_listen_callback(socket, &ListenHook::invoke, hook.get()) == SRT_ERROR) return fail(last_library_error());
  }
  if (srt_bind(socket, local.data(), static_cast<int>(local.size())) == SRT_ERROR) return fail(last_setup_error());
  if (srt_listen(socket, backlog) == SRT_ERROR) return fail(last_setup_error());
  sockaddr_storage bound{};
  int len = sizeof(bound);
  SrtEndpoint local_endpoint = local;
  if (srt_getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &len) != SRT_ERROR) {
    local_endpoint = to_endpoint(reinterpret_cast<const sockaddr*>(&bound));
  }
  auto state = srt_detail::SocketState::adopt(socket, srt_detail::Role::listener, context);
  state->hold(std::move(hook));
  return SrtListener(std::move(state), std::move(executor), local_endpoint);
}

SrtListener& SrtListener::operator=(SrtListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    executor_ = std::move(other.executor_);
    local_ = std::move(other.local_);
  }
  return *this;
}

SrtListener::~SrtListener() { close(); }

bool SrtListener::is_open() const noexcept { return state_ && !state_->is_closed(); }

void SrtListener::close() noexcept {
  if (state_) state_->close();
}

namespace srt_detail {

Expected<std::size_t, error_code> receive_now(int id, std::span<std::byte> buffer) {
  SRT_MSGCTRL control = srt_msgctrl_default;
  const int n = srt_recvmsg2(id, reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), &control);
  if (n == SRT_ERROR) {
    const int code = srt_getlasterror(nullptr);
    if (code == SRT_EASYNCRCV) return unexpected(error_code(boost::asio::error::would_block));
    return unexpected(error_code(code, srt_library_category()));
  }
  // The library has no empty messages; nothing read means the connection
  // is gone.
  if (n == 0) return unexpected(error_code(SRT_ECONNLOST, srt_library_category()));
  return static_cast<std::size_t>(n);
}

error_code send_now(int id, std::span<const std::byte> message) {
  // The library reports a longer message as a misuse of its message API;
  // this says what is wrong.
  if (message.size() > kSrtMaxMessageSize) return {SRT_ELARGEMSG, srt_library_category()};
  SRT_MSGCTRL control = srt_msgctrl_default;
  control.srctime = srt_time_now();
  if (srt_sendmsg2(id, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), &control) ==
      SRT_ERROR) {
    const int code = srt_getlasterror(nullptr);
    if (code == SRT_EASYNCSND) return boost::asio::error::would_block;
    return {code, srt_library_category()};
  }
  return {};
}

namespace {

// Calls go out from a few shared local ports rather than one port each: the
// library serves all the connections of one local port with one pair of
// threads (a "multiplexer"), so a hundred pushes wake a few send threads
// instead of a hundred, and each wake sends for many connections. One port
// per core (four to eight): with fewer, a send thread serving some thirty
// pushes falls behind on a busy machine and its connections drop what
// waited too long.
class SharedCallPorts {
 public:
  static SharedCallPorts& instance() {
    static SharedCallPorts ports;
    return ports;
  }

  // Binds `socket` (IPv4) to one of the shared ports, or to a new port that
  // then becomes shared when the old one cannot be had any more.
  void bind(SRTSOCKET socket) {
    LockGuard lock(mutex_);
    auto& port = ports_[next_++ % ports_.size()];
    if (port != 0 && bind_to(socket, port)) return;
    if (!bind_to(socket, 0)) {
      port = 0;
      return;
    }
    sockaddr_in bound{};
    int length = sizeof bound;
    port = srt_getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? ntohs(bound.sin_port) : 0;
  }

 private:
  static bool bind_to(SRTSOCKET socket, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    return srt_bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }

  Mutex mutex_;
  std::vector<std::uint16_t> ports_ VANTORELLE_GUARDED_BY(mutex_) =
      std::vector<std::uint16_t>(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
  std::size_t next_ VANTORELLE_GUARDED_BY(mutex_) = 0;
};

}  // namespace

Expected<std::shared_ptr<SocketState>, error_code> begin_call(const boost::asio::any_io_executor& executor,
                                                              const SrtEndpoint& remote, const SrtSettings& settings) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  ensure_started(context);
  if (auto ec = validate(settings)) return unexpected(ec);
  const SRTSOCKET socket = srt_create_socket();
  if (socket == SRT_INVALID_SOCK) return unexpected(last_library_error());
  if (auto ec = configure(socket, settings, true)) {
    srt_close(socket);
    return unexpected(ec);
  }
  // A socket that cannot be bound is left to the call, which binds it.
  if (remote.address().is_v4()) SharedCallPorts::instance().bind(socket);
  // Registered before the call starts, so that its outcome is seen.
  auto state = SocketState::adopt(socket, Role::connecting, context);
  if (srt_connect(socket, remote.data(), static_cast<int>(remote.size())) == SRT_ERROR) {
    const int reason = srt_getrejectreason(socket);
    const auto ec = reason != SRT_REJ_UNKNOWN ? srt_rejection(reason) : last_setup_error();
    state->close();
    return unexpected(ec);
  }
  return state;
}

std::optional<Expected<SrtSocket, error_code>> finish_call(std::shared_ptr<SocketState> state,
                                                           boost::asio::any_io_executor executor, const SrtEndpoint& remote,
                                                           std::optional<std::string> stream_id) {
  const auto status = srt_getsockstate(state->id());
  if (status == SRTS_CONNECTING) return std::nullopt;
  if (status == SRTS_CONNECTED) {
    state->set_role(Role::connected);
    if (stream_id && stream_id->empty()) stream_id.reset();
    // The library does not report a caller's peer address; it is the one called.
    return SocketAccess::make(std::move(state), std::move(executor), remote, std::move(stream_id));
  }
  const int reason = srt_getrejectreason(state->id());
  state->close();
  if (reason != SRT_REJ_UNKNOWN) return unexpected(srt_rejection(reason));
  return unexpected(error_code(SRT_ECONNSETUP, srt_library_category()));
}

std::optional<Expected<SrtSocket, error_code>> take_call(SocketState& listener, boost::asio::any_io_executor executor) {
  for (;;) {
    auto call = listener.take_accepted();
    if (!call) return std::nullopt;
    if (call->error) return unexpected(call->error);
    const int socket = call->socket;
    HandshakesInFlight::instance().accepted(socket);
    // Accepted sockets inherit the listener's options; made sure of here, as
    // a blocking socket would stall a runtime worker.
    if (auto ec = make_non_blocking(socket)) {
      srt_close(socket);
      // A caller that broke off between its handshake and now: its own end,
      // not the listener's, which goes on to the next caller.
      if (ec == error_code(SRT_ECONNLOST, srt_library_category())) continue;
      return unexpected(ec);
    }
    auto stream_id = stream_id_of(socket);
    auto state = SocketState::adopt(socket, Role::connected, boost::asio::query(executor, boost::asio::execution::context));
    return SocketAccess::make(std::move(state), std::move(executor), call->peer, std::move(stream_id));
  }
}

void on_library_log(void*, int, const char*, int, const char*, const char* message) {
  if (message == nullptr) return;
  if (const auto refused = refused_handshake_in(message)) {
    HandshakesInFlight::instance().refused(refused->first, refused->second);
  }
}

}  // namespace srt_detail
}  // namespace vantorelle
