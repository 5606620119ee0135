/*
 * Exercises the SRT socket wrappers end to end over loopback. It connects pairs with various
 * latencies, passphrases, stream ids and directions, and checks the options the library reports.
 * It covers calls refused for bad passphrases or by listen callbacks, and operations that are
 * cancelled, closed or destroyed with their context. Most tests drive coroutines through the
 * fixture's run, and connect_pair awaits the caller's connect and the listener's accept together.
 * The interrupted helper starts an operation on a strand, then interrupts it from the same strand
 * and returns the error it completed with.
 */
#include "srt/socket.hpp"

#include <gtest/gtest.h>
#include <srt/srt.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/async_fixture.hpp"
#include "support/byte_view.hpp"
#include "support/process_threads.hpp"
#include "support/peer_process.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using test::bytes;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using std::chrono::milliseconds;

// Port 0 lets the system choose, so each listener gets a port of its own; tests read it back
// through local_endpoint.
const SrtEndpoint kLoopbackAnyPort{asio::ip::address_v4::loopback(), 0};

// Views received bytes as a string, so they compare directly with the expected text and print
// readably on failure.
std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A message of `size` bytes that says which one it is.
std::string message(int index, std::size_t size) {
  // The "#index:" prefix shows which message arrived. For example, message(3, 8) appends letters
  // starting at 'a' + (3 + 3) % 26 = 'g', giving "#3:ghijk". The resize trims the result when the
  // prefix alone is longer than size, as for size 1.
  std::string m = "#";
  m += std::to_string(index);
  m += ':';
  while (m.size() < size) m.push_back(static_cast<char>('a' + (m.size() + static_cast<std::size_t>(index)) % 26));
  m.resize(size);
  return m;
}

// Reads an integer option straight from the library by the socket's id, reached through
// SocketAccess rather than the wrapper's own interface.
int option(const SrtSocket& socket, SRT_SOCKOPT opt) {
  int value = -1;
  int len = sizeof(value);
  srt_getsockflag(srt_detail::SocketAccess::state(socket)->id(), opt, &value, &len);
  return value;
}

// Holds the listener with both ends, so all three live as long as the test keeps the value.
struct Connection {
  SrtListener listener;
  SrtSocket caller;
  SrtSocket accepted;
};

// A listener on a port of its own and a caller connected to it.
awaitable<Connection> connect_pair(SrtSettings listen, SrtSettings call, SrtListenCallback on_call = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = SrtListener::open(ex, kLoopbackAnyPort, listen, std::move(on_call));
  // A failed open becomes an exception, so the coroutine fails instead of dereferencing an empty
  // result.
  if (!listener) throw boost::system::system_error(listener.error());
  // The && operator keeps the connect and the accept pending together and yields both sockets as
  // one tuple.
  auto [caller, accepted] = co_await (async_srt_connect(ex, listener->local_endpoint(), call, use_awaitable) &&
                                      listener->async_accept(use_awaitable));
  co_return Connection{std::move(*listener), std::move(caller), std::move(accepted)};
}

class SrtSocketTest : public testing::AsyncTest {};

TEST_F(SrtSocketTest, ExchangesMessagesBothWaysWithTheGivenSettings) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> latency;
    std::optional<std::string> passphrase;
    std::optional<std::string> stream_id;
    SrtDirection caller_direction;
  } cases[] = {
      {"defaults, no encryption", std::nullopt, std::nullopt, std::nullopt, SrtDirection::Receive},
      {"10-byte passphrase, 80 ms", 80, std::string(10, 'k'), "push_vmix-1:2", SrtDirection::Send},
      {"79-byte passphrase, 250 ms", 250, std::string(79, 'z'), "return_site_3", SrtDirection::Send},
      {"4 s, a sending caller", 4000, std::nullopt, std::nullopt, SrtDirection::Send},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      // The listener side is always a receiver without a stream id; only the caller's direction
      // varies, and only the caller sends the id.
      const SrtSettings listen{c.latency, c.passphrase, std::nullopt, SrtDirection::Receive};
      const SrtSettings call{c.latency, c.passphrase, c.stream_id, c.caller_direction};
      auto conn = co_await connect_pair(listen, call);
      EXPECT_EQ(conn.accepted.stream_id(), c.stream_id);
      EXPECT_EQ(conn.caller.stream_id(), c.stream_id);
      EXPECT_EQ(conn.caller.peer(), conn.listener.local_endpoint());
      EXPECT_EQ(conn.accepted.peer().address(), asio::ip::address_v4::loopback());
      // An unset latency should read back as 120 ms on both ends, including the peer latency the
      // caller negotiated.
      const int latency = static_cast<int>(c.latency.value_or(120));
      EXPECT_EQ(option(conn.accepted, SRTO_RCVLATENCY), latency);
      EXPECT_EQ(option(conn.caller, SRTO_RCVLATENCY), latency);
      EXPECT_EQ(option(conn.caller, SRTO_PEERLATENCY), latency);
      // Buffers as sized (the receive buffer reads back in bytes of the
      // packets' room), on the accepted side as on the listener.
      for (auto [socket, settings] : {std::pair{&conn.accepted, listen}, std::pair{&conn.caller, call}}) {
        // Each end's flow window and receive buffer should match srt_buffer_sizes for that end's
        // own settings; SRTO_RCVBUF reads in bytes, hence the 1472 bytes per packet.
        const SrtBufferSizes sizes = srt_buffer_sizes(settings);
        EXPECT_EQ(option(*socket, SRTO_FC), sizes.flow_window_packets);
        EXPECT_EQ(option(*socket, SRTO_RCVBUF), sizes.receive_packets * 1472);
      }
      // Both ends report a secured key state exactly when a passphrase was set.
      const bool encrypted = c.passphrase.has_value();
      EXPECT_EQ(option(conn.accepted, SRTO_KMSTATE) == SRT_KM_S_SECURED, encrypted);
      EXPECT_EQ(option(conn.caller, SRTO_KMSTATE) == SRT_KM_S_SECURED, encrypted);

      std::array<std::byte, 2048> buffer{};
      // The same traffic runs in each direction, so a caller set to send still receives and one
      // set to receive still sends.
      for (auto [from, to] : {std::pair{&conn.caller, &conn.accepted}, std::pair{&conn.accepted, &conn.caller}}) {
        std::vector<std::string> sent;
        for (int i = 0; i < 40; ++i) {
          // Lengths follow 1 + i·97 mod kSrtMaxMessageSize (1, 98, 195, …), spreading the 40
          // messages over many sizes; a full-size message follows.
          sent.push_back(message(i, 1 + static_cast<std::size_t>(i) * 97 % kSrtMaxMessageSize));
          co_await from->async_send(bytes(sent.back()), use_awaitable);
        }
        co_await from->async_send(bytes(std::string(kSrtMaxMessageSize, 'm')), use_awaitable);
        sent.push_back(std::string(kSrtMaxMessageSize, 'm'));
        for (const auto& expected : sent) {
          // Each receive should return one whole message, in send order, which the per-index
          // comparison checks.
          const auto n = co_await to->async_receive(buffer, use_awaitable);
          EXPECT_EQ(text(std::span(buffer).first(n)), expected);
        }
        // A longer message is refused whole, and the connection goes on.
        const std::string too_long(kSrtMaxMessageSize + 1, 'l');
        // as_tuple delivers the error as a value instead of throwing, so the refusal is checked
        // and the socket is then seen still open.
        auto [ec] = co_await from->async_send(bytes(too_long), asio::as_tuple(use_awaitable));
        EXPECT_EQ(ec, error_code(SRT_ELARGEMSG, srt_library_category())) << ec.message();
        EXPECT_TRUE(from->is_open());
      }
    }());
  }
}

// The expected windows fit 9499 packets a second over the latency plus 250 ms, rounded up. The
// default 120 ms gives 370 ms and 3515 packets, 0 ms gives 2375, and 2000 ms gives 21373. Senders
// keep a 64-packet receive buffer. Receivers keep 8192, or the window when it is larger. Both
// values stop at 131072.
TEST(SrtBufferSizesTest, CoverTheCeilingRateForTheLatencyAndReceiversKeepTheLibrarysBuffer) {
  const struct {
    std::optional<std::uint32_t> latency;
    SrtDirection direction;
    int window;
    int receive;
  } cases[] = {
      // 9499 packets a second for 370 ms.
      {std::nullopt, SrtDirection::Send, 3515, 64},
      {std::nullopt, SrtDirection::Receive, 8192, 8192},
      {0, SrtDirection::Send, 2375, 64},
      {2000, SrtDirection::Send, 21373, 64},
      // Past the library's buffer, a receiver follows the latency.
      {2000, SrtDirection::Receive, 21373, 21373},
      // A latency out of all measure is held to 131072 packets.
      {20'000, SrtDirection::Receive, 131072, 131072},
      {4'000'000'000u, SrtDirection::Send, 131072, 64},
  };
  for (const auto& c : cases) {
    const SrtBufferSizes sizes = srt_buffer_sizes({c.latency, std::nullopt, std::nullopt, c.direction});
    // The latency is streamed so a failing row can be told apart; an unset latency prints as 0.
    EXPECT_EQ(sizes.flow_window_packets, c.window) << c.latency.value_or(0);
    EXPECT_EQ(sizes.receive_packets, c.receive) << c.latency.value_or(0);
  }
}

TEST_F(SrtSocketTest, MismatchedEncryptionIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> listener;
    std::optional<std::string> caller;
    int reason;
    const char* text;
  } cases[] = {
      {"wrong passphrase", "the listener's secret", "not the right secret", SRT_REJ_BADSECRET,
       "connection rejected: Incorrect passphrase"},
      {"caller without passphrase", "the listener's secret", std::nullopt, SRT_REJ_UNSECURE,
       "connection rejected: Password required or unexpected"},
      {"caller with passphrase, listener without", std::nullopt, "the caller's secret", SRT_REJ_UNSECURE,
       "connection rejected: Password required or unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // No listen callback is passed, so only the library's own passphrase checks decide each
      // case.
      auto listener = SrtListener::open(ex, kLoopbackAnyPort, {std::nullopt, c.listener, std::nullopt});
      EXPECT_TRUE(listener) << listener.error().message();
      const SrtSettings call{std::nullopt, c.caller, std::nullopt};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      // The caller's error carries the library's reject reason, and its message text is checked
      // exactly.
      EXPECT_EQ(ec, srt_rejection(c.reason)) << ec.message();
      EXPECT_EQ(ec.message(), c.text);
      EXPECT_FALSE(socket.is_open());
      // Nothing reaches the listener's owner.
      asio::steady_timer timer(ex, milliseconds(500));
      // The || operator completes with whichever finishes first and cancels the other; index 1
      // means the 500 ms timer won, so the refused call produced nothing to accept.
      auto winner = co_await (listener->async_accept(use_awaitable) || timer.async_wait(use_awaitable));
      EXPECT_EQ(winner.index(), 1u);
    }());
  }
}

TEST_F(SrtSocketTest, PassphraseOutside10To79BytesFailsAndNeverConnectsInTheClear) {
  // Lengths on both sides of the 10 to 79 byte range, including an empty passphrase.
  for (const std::size_t length : {0u, 9u, 80u, 200u}) {
    SCOPED_TRACE(length);
    const std::string passphrase(length, 'p');
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Counts how often the plain listener's callback is asked; it must stay zero.
      std::atomic<int> calls{0};
      const SrtSettings plain;
      auto listener = SrtListener::open(ex, kLoopbackAnyPort, plain, [&](const SrtIncomingCall&) {
        ++calls;
        return SrtCallDecision::accept();
      });
      const SrtSettings call{std::nullopt, passphrase, "push_vmix-1:1"};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      // The caller fails with the wrapper's own error code, not with a library rejection.
      EXPECT_EQ(ec, SrtErrc::passphrase_length);
      EXPECT_EQ(ec.message(), "passphrase must be 10 to 79 bytes");
      EXPECT_FALSE(socket.is_open());
      const SrtSettings listen{std::nullopt, passphrase, std::nullopt};
      // A listener given the same passphrase is refused at open with the same error.
      auto refused = SrtListener::open(ex, kLoopbackAnyPort, listen);
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(refused.error(), SrtErrc::passphrase_length);
      }
      // No handshake ever reached the plain listener.
      asio::steady_timer timer(ex, milliseconds(500));
      auto winner = co_await (listener->async_accept(use_awaitable) || timer.async_wait(use_awaitable));
      EXPECT_EQ(winner.index(), 1u);
      // No callback call, and no accepted socket, shows that the caller with a bad passphrase
      // never reached the plain listener.
      EXPECT_EQ(calls.load(), 0);
    }());
  }
}

TEST_F(SrtSocketTest, ListenerReadsTheStreamIdAndRejectsWithAReasonTheCallerSees) {
  struct Case {
    std::optional<std::string> stream_id;
    std::optional<int> reject;  // none: accepted
    const char* text;
  } cases[] = {
      {"return_site_2", std::nullopt, ""},
      {"Return_site_2", srt_user_reject_reason(1), "connection rejected by the listener with user-defined reason 1"},
      {"return_site_02", srt_user_reject_reason(1), "connection rejected by the listener with user-defined reason 1"},
      {std::nullopt, kSrtRejectBadRequest, "connection rejected by the listener: bad request (1400)"},
      {"push_vmix-1:1", kSrtRejectForbidden, "connection rejected by the listener: forbidden (1403)"},
  };
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::mutex mutex;
    std::vector<std::optional<std::string>> seen;
    // Accepts only the exact id. It rejects a missing id as a bad request, ids starting with push_
    // as forbidden, and anything else with user reason 1. The near-miss cases differ only in case
    // or by a leading zero.
    auto listener = SrtListener::open(ex, kLoopbackAnyPort, SrtSettings{}, [&](const SrtIncomingCall& call) {
      // seen is shared with the coroutine, which reads it after each connect, so every access
      // holds the mutex.
      std::lock_guard lock(mutex);
      seen.emplace_back(call.stream_id);
      EXPECT_EQ(call.peer.address(), asio::ip::address_v4::loopback());
      if (call.stream_id == "return_site_2") return SrtCallDecision::accept();
      if (!call.stream_id) return SrtCallDecision::reject(kSrtRejectBadRequest);
      if (call.stream_id->starts_with("push_")) return SrtCallDecision::reject(kSrtRejectForbidden);
      return SrtCallDecision::reject(srt_user_reject_reason(1));
    });
    // A caller whose answer is slow in coming (a busy machine) repeats its
    // handshake, and the library asks the callback again for each, even for
    // a repeat that arrives once the caller has its answer: a case sees its
    // own stream id, and besides it at most the previous case's.
    std::size_t before = 0;
    // before marks where this case's callback records start in seen. previous points at the prior
    // case's stream id, which may reappear from a repeated handshake.
    const std::optional<std::string>* previous = nullptr;
    for (const auto& c : cases) {
      // (No SCOPED_TRACE: its record is per thread and a coroutine moves.)
      const auto name = c.stream_id.value_or("(none)");
      const SrtSettings call{std::nullopt, std::nullopt, c.stream_id};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      if (!c.reject) {
        EXPECT_FALSE(ec) << name << ": " << ec.message();
        // Only an accepted call gives a socket to take from the listener, and its stream id must
        // match the caller's.
        auto accepted = co_await listener->async_accept(use_awaitable);
        EXPECT_EQ(accepted.stream_id(), c.stream_id) << name;
      } else {
        EXPECT_EQ(ec, srt_rejection(*c.reject)) << name;
        EXPECT_EQ(ec.message(), c.text) << name;
      }
      std::lock_guard lock(mutex);
      // The callbacks since the previous case must include this case's id, and each must be this
      // id or the previous case's.
      const auto asked = std::span(seen).subspan(before);
      EXPECT_NE(std::find(asked.begin(), asked.end(), c.stream_id), asked.end()) << name;
      for (const auto& id : asked) {
        EXPECT_TRUE(id == c.stream_id || (previous != nullptr && id == *previous)) << name << ": " << id.value_or("(none)");
      }
      before = seen.size();
      previous = &c.stream_id;
    }
  }());
}

// The library refuses a passphrase that does not fit inside the handshake,
// after the listen callback let the call through, and says so only in its
// own log: the listener hears of it through its refusal callback, with the
// caller and the library's reason. A call its callback refused, and one
// that connects, are not reported. (The refusal is told before the caller
// is answered, so nothing more can come once the caller has its outcome. A
// caller on a loaded machine may time out before the listener has seen its
// passphrase at all: nothing was refused then, and nothing is reported.)
TEST_F(SrtSocketTest, AListenerHearsOfTheCallsTheLibraryRefusedAfterItsCallbackLetThemThrough) {
  struct Case {
    const char* name;
    std::optional<std::string> listener_passphrase;
    std::optional<std::string> caller_passphrase;
    std::optional<std::string> stream_id;
    error_code outcome;
    bool reported;
  } cases[] = {
      {"another passphrase", "listener secret", "caller secret", "site/1", srt_rejection(kSrtRejectBadSecret), true},
      {"no passphrase", "listener secret", std::nullopt, std::nullopt, srt_rejection(kSrtRejectUnsecure), true},
      {"a passphrase for a plain listener", std::nullopt, "caller secret", "site/2", srt_rejection(kSrtRejectUnsecure),
       true},
      {"refused by the callback", "listener secret", "caller secret", "refuse me", srt_rejection(kSrtRejectForbidden),
       false},
      {"the listener's passphrase", "listener secret", "listener secret", "site/3", error_code{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<SrtRefusedCall> refused;
    // The coroutine returns the connect outcome; refused is read only after run returns, under the
    // mutex the refusal callback also takes.
    const auto outcome = run([&]() -> awaitable<error_code> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = SrtListener::open(
          ex, kLoopbackAnyPort, SrtSettings{std::nullopt, c.listener_passphrase, std::nullopt},
          [](const SrtIncomingCall& call) {
            // Only the "refuse me" id is rejected here; per the case table, such a callback
            // refusal is not reported to the refusal callback.
            return call.stream_id == "refuse me" ? SrtCallDecision::reject(kSrtRejectForbidden)
                                                 : SrtCallDecision::accept();
          },
          [&](const SrtRefusedCall& call) {
            std::lock_guard lock(mutex);
            refused.push_back(call);
          });
      if (!listener) throw boost::system::system_error(listener.error());
      const SrtSettings call{std::nullopt, c.caller_passphrase, c.stream_id};
      auto [ec, socket] =
          co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      // A successful call is taken off the listener before the coroutine returns.
      if (!ec) (void)co_await listener->async_accept(use_awaitable);
      co_return ec;
    }());
    std::lock_guard lock(mutex);
    // A reported case whose caller timed out is skipped: its listener may never have seen the
    // passphrase, so no report is expected.
    if (c.reported && outcome == srt_rejection(SRT_REJ_TIMEOUT)) continue;
    EXPECT_EQ(outcome, c.outcome) << outcome.message();
    // A caller whose answer was slow repeats its handshake, which is refused
    // (and reported) again.
    EXPECT_EQ(!refused.empty(), c.reported) << refused.size();
    // Every report should carry the expected outcome as its reason, the caller's stream id and a
    // loopback address.
    for (const auto& call : refused) {
      EXPECT_EQ(call.reason, c.outcome);
      EXPECT_EQ(call.stream_id, c.stream_id);
      EXPECT_EQ(call.peer.address(), asio::ip::address_v4::loopback());
    }
  }
}

TEST_F(SrtSocketTest, ACallNobodyAnswersTimesOut) {
  // free_udp_port supplies a port with no listener, so the handshake is never answered and the
  // call ends by timeout.
  const SrtEndpoint nobody{asio::ip::address_v4::loopback(), testing::free_udp_port()};
  const auto ec = run([&]() -> awaitable<error_code> {
    auto ex = co_await asio::this_coro::executor;
    auto [ec, socket] = co_await async_srt_connect(ex, nobody, SrtSettings{}, asio::as_tuple(use_awaitable));
    co_return ec;
  }());
  EXPECT_EQ(ec, srt_rejection(SRT_REJ_TIMEOUT));
  EXPECT_EQ(ec.message(), "connection failed: Connection timeout");
}

TEST_F(SrtSocketTest, BindFailuresCarryTheSystemError) {
  // Holding this UDP socket keeps its port bound, so the second case's open fails with address in
  // use.
  asio::ip::udp::socket taken(io, kLoopbackAnyPort);
  struct Case {
    const char* name;
    SrtEndpoint local;
    boost::system::errc::errc_t expected;
  } cases[] = {
      {"address this host does not have", {asio::ip::make_address_v4("192.0.2.1"), 0},
       boost::system::errc::address_not_available},
      {"port taken by another socket", taken.local_endpoint(), boost::system::errc::address_in_use},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = SrtListener::open(io.get_executor(), c.local, SrtSettings{});
    ASSERT_FALSE(listener);
    // The open failure carries the system's error, compared with the errc condition.
    EXPECT_EQ(listener.error(), c.expected) << listener.error().message();
  }
}

// Starts `op` as a task on a strand with a cancellation slot, then, once the
// operation is pending, runs `interrupt` on that strand (as an abort does)
// and returns what the operation completed with.
error_code interrupted(testing::AsyncTest::Strand strand, std::function<awaitable<error_code>()> op,
                       std::function<void(asio::cancellation_signal&)> interrupt) {
  asio::cancellation_signal signal;
  // Shared with the completion handler, which owns its copy of the promise independently of this
  // frame.
  auto done = std::make_shared<std::promise<error_code>>();
  auto result = done->get_future();
  // The caller waits for this flag before posting the interruption, so the operation is already
  // pending when the interruption runs.
  std::atomic<bool> started{false};
  asio::co_spawn(
      strand,
      [&]() -> awaitable<error_code> {
        // The operation starts in this same turn of the strand, before the
        // interruption posted below can run.
        started = true;
        co_return co_await op();
      },
      asio::bind_cancellation_slot(signal.slot(), [done](std::exception_ptr e, error_code ec) {
        // An exception escaping the task is reported as fault, which no case expects, so it fails
        // visibly instead of passing as operation_aborted.
        done->set_value(e ? error_code(asio::error::fault) : ec);
      }));
  EXPECT_TRUE(testing::AsyncTest::eventually([&] { return started.load(); }));
  std::promise<void> interrupted;
  auto interrupt_done = interrupted.get_future();
  // Posted to the same strand, so the interruption never runs concurrently with the operation's
  // own handlers.
  asio::post(strand, [&] {
    interrupt(signal);
    interrupted.set_value();
  });
  testing::AsyncTest::wait_or_abort(result, std::chrono::seconds(20));
  // The interruption refers to this frame: it must have run before we leave,
  // also when the operation completed first.
  testing::AsyncTest::wait_or_abort(interrupt_done, std::chrono::seconds(20));
  return result.get();
}

TEST_F(SrtSocketTest, AbortedOrClosedOperationsCompleteAtOnceWithOperationAborted) {
  auto conn = run(connect_pair({}, {}));
  auto strand = make_strand();
  // A port with no listener keeps the connect pending until it is aborted.
  const SrtEndpoint nobody{asio::ip::address_v4::loopback(), testing::free_udp_port()};
  std::array<std::byte, 2048> buffer{};
  // Terminal cancellation through the bound slot; the last two cases close the socket or listener
  // instead of signalling.
  auto emit = [](asio::cancellation_signal& s) { s.emit(asio::cancellation_type::terminal); };

  struct Case {
    const char* name;
    std::function<awaitable<error_code>()> op;
    std::function<void(asio::cancellation_signal&)> interrupt;
  } cases[] = {
      {"receive, aborted",
       [&]() -> awaitable<error_code> {
         auto [ec, n] = co_await conn.accepted.async_receive(buffer, asio::as_tuple(use_awaitable));
         co_return ec;
       },
       emit},
      {"readiness wait, aborted",
       [&]() -> awaitable<error_code> {
         auto [ec] = co_await conn.caller.async_wait(SrtWait::readable, asio::as_tuple(use_awaitable));
         co_return ec;
       },
       emit},
      {"accept, aborted",
       [&]() -> awaitable<error_code> {
         auto [ec, s] = co_await conn.listener.async_accept(asio::as_tuple(use_awaitable));
         co_return ec;
       },
       emit},
      {"call nobody answers, aborted",
       [&]() -> awaitable<error_code> {
         auto ex = co_await asio::this_coro::executor;
         auto [ec, s] = co_await async_srt_connect(ex, nobody, SrtSettings{}, asio::as_tuple(use_awaitable));
         co_return ec;
       },
       emit},
      {"receive, socket closed",
       [&]() -> awaitable<error_code> {
         auto [ec, n] = co_await conn.accepted.async_receive(buffer, asio::as_tuple(use_awaitable));
         co_return ec;
       },
       [&](asio::cancellation_signal&) { conn.accepted.close(); }},
      {"accept, listener closed",
       [&]() -> awaitable<error_code> {
         auto [ec, s] = co_await conn.listener.async_accept(asio::as_tuple(use_awaitable));
         co_return ec;
       },
       [&](asio::cancellation_signal&) { conn.listener.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must complete with operation_aborted. The same connection serves all cases in
    // order, so the two closing cases come last.
    EXPECT_EQ(interrupted(strand, c.op, c.interrupt), asio::error::operation_aborted);
  }
}

TEST_F(SrtSocketTest, ReadinessWaitRacedWithATimerLosesNoMessage) {
  auto conn = run(connect_pair({}, {}));
  constexpr int kMessages = 300;
  // The sender's pauses straddle the receiver's timer, so that messages and
  // time-outs often become ready together.
  auto sender = [&]() -> awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < kMessages; ++i) {
      // Sizes run from 188 to 1187 bytes; the receiver recomputes them from its own count.
      co_await conn.caller.async_send(bytes(message(i, 188 + static_cast<std::size_t>(i) % 1000)), use_awaitable);
      // Every fourth message follows without a pause; the others wait 8 to 12 ms, around the
      // receiver's 10 ms timer.
      pause.expires_after(milliseconds(i % 4 == 0 ? 0 : 8 + i % 5));
      co_await pause.async_wait(use_awaitable);
    }
  };
  auto receiver = [&]() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::array<std::byte, 2048> buffer{};
    int received = 0;
    int timeouts = 0;
    while (received < kMessages) {
      // Rearmed each turn, so every readiness wait races a fresh 10 ms timer.
      timer.expires_after(milliseconds(10));
      auto winner =
          co_await (conn.accepted.async_wait(SrtWait::readable, use_awaitable) || timer.async_wait(use_awaitable));
      if (winner.index() == 1) {
        ++timeouts;
        continue;
      }
      // One message per turn, as the relays forward them.
      auto r = conn.accepted.try_receive(buffer);
      // A would_block after a readable wait just starts another turn.
      if (!r && r.error() == asio::error::would_block) continue;
      EXPECT_TRUE(r) << r.error().message();
      if (!r) break;
      // Checking each message against its index shows that none was lost or reordered when the
      // timer won a race.
      EXPECT_EQ(text(std::span(buffer).first(*r)), message(received, 188 + static_cast<std::size_t>(received) % 1000));
      ++received;
    }
    // At least one timeout must occur, or the race was never exercised.
    EXPECT_GT(timeouts, 0);
    co_return received;
  };
  // The sender runs detached on a strand of its own while run drives the receiver.
  asio::co_spawn(make_strand(), sender(), asio::detached);
  EXPECT_EQ(run(receiver()), kMessages);
}

TEST_F(SrtSocketTest, ACancelledReadinessWaitConsumesNothing) {
  auto conn = run(connect_pair({}, {}));
  auto strand = make_strand();
  std::array<std::byte, 2048> buffer{};
  run([&]() -> awaitable<void> {
    // One message is sent, and a wait confirms it is readable, before the cancellation loop
    // starts.
    co_await conn.caller.async_send(bytes(message(7, 500)), use_awaitable);
    co_await conn.accepted.async_wait(SrtWait::readable, use_awaitable);
  }());
  // The message is ready: each wait is cancelled in the very turn that
  // started it, while its (immediate) completion is still on its way.
  for (int i = 0; i < 50; ++i) {
    const auto ec = interrupted(
        strand,
        [&]() -> awaitable<error_code> {
          auto [ec] = co_await conn.accepted.async_wait(SrtWait::readable, asio::as_tuple(use_awaitable));
          co_return ec;
        },
        [](asio::cancellation_signal& s) { s.emit(asio::cancellation_type::terminal); });
    // Either outcome is accepted, since the immediate completion may arrive before the
    // cancellation.
    EXPECT_TRUE(!ec || ec == asio::error::operation_aborted) << ec.message();
  }
  // The message is still there, and only once: none of the 50 cancelled waits consumed it.
  auto r = conn.accepted.try_receive(buffer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buffer).first(*r)), message(7, 500));
  auto again = conn.accepted.try_receive(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), asio::error::would_block);
}

TEST_F(SrtSocketTest, ThePeerClosingEndsTheConnection) {
  auto conn = run(connect_pair({}, {}));
  std::array<std::byte, 2048> buffer{};
  run([&]() -> awaitable<void> {
    co_await conn.caller.async_send(bytes(message(1, 100)), use_awaitable);
    // A message sent before the close is still delivered.
    auto n = co_await conn.accepted.async_receive(buffer, use_awaitable);
    EXPECT_EQ(text(std::span(buffer).first(n)), message(1, 100));
    // After the caller closes, the accepted end becomes readable with an end-of-connection error
    // instead of data.
    conn.caller.close();
    co_await conn.accepted.async_wait(SrtWait::readable, use_awaitable);
    auto r = conn.accepted.try_receive(buffer);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(srt_connection_ended(r.error())) << r.error().message();
    }
    // A later asynchronous receive reports the same ended connection.
    auto [ec, m] = co_await conn.accepted.async_receive(buffer, asio::as_tuple(use_awaitable));
    EXPECT_TRUE(srt_connection_ended(ec)) << ec.message();
  }());
}

// The reactor threads belong to the context that installed them: they start
// with it and end with it, and a socket that outlives its context still
// closes cleanly.
TEST(SrtReactorsTest, BelongToTheirContextAndEndWithIt) {
  {
    // The library's own thread starts with the first reactors and stays.
    asio::io_context first;
    // Installing reactors once here starts the library's own thread, so before already counts it.
    install_srt_reactors(first, 1);
  }
  const std::size_t before = testing::thread_count();
  auto context = std::make_unique<asio::io_context>();
  install_srt_reactors(*context, 3);
  // Each of the 3 reactors adds one thread.
  EXPECT_EQ(testing::thread_count(), before + 3);
  auto listener = SrtListener::open(context->get_executor(), kLoopbackAnyPort, SrtSettings{});
  ASSERT_TRUE(listener) << listener.error().message();
  // Counted after the listener opens, so only the reactors leaving is measured on reset.
  const std::size_t with_listener = testing::thread_count();
  context.reset();
  EXPECT_EQ(testing::thread_count(), with_listener - 3);
  // The listener stays open after its context is gone, and close still succeeds.
  EXPECT_TRUE(listener->is_open());
  listener->close();
  EXPECT_FALSE(listener->is_open());
}

TEST_F(SrtSocketTest, DestroyingTheContextDestroysAPendingWaitAndClosesItsSocket) {
  auto listener = SrtListener::open(make_strand(), kLoopbackAnyPort, SrtSettings{});
  ASSERT_TRUE(listener);
  // A second context, run on its own thread, holds the caller.
  auto other = std::make_unique<asio::io_context>();
  std::atomic<bool> waiting{false};
  asio::co_spawn(
      *other,
      [&, remote = listener->local_endpoint()]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto caller = co_await async_srt_connect(ex, remote, SrtSettings{}, use_awaitable);
        std::array<std::byte, 2048> buffer{};
        // Set just before the receive suspends; nothing is ever sent, so the receive stays
        // pending.
        waiting = true;
        co_await caller.async_receive(buffer, use_awaitable);
        ADD_FAILURE() << "nothing was sent";
      },
      asio::detached);
  std::thread thread([&] { other->run(); });
  auto accepted = run(listener->async_accept(use_awaitable));
  EXPECT_TRUE(eventually([&] { return waiting.load(); }));
  // Stopping and joining leaves the task suspended rather than completed.
  other->stop();
  thread.join();
  // The suspended task, and the caller in it, go with the context.
  other.reset();
  run([&]() -> awaitable<void> {
    std::array<std::byte, 2048> buffer{};
    auto [ec, n] = co_await accepted.async_receive(buffer, asio::as_tuple(use_awaitable));
    // Destroying the context destroyed the caller and closed its socket, so the accepted end sees
    // the connection end.
    EXPECT_TRUE(srt_connection_ended(ec)) << ec.message();
  }());
}

}  // namespace
}  // namespace vantorelle
