#include "srt/socket.hpp"

#include <gtest/gtest.h>
#include <srt/srt.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/async_fixture.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using std::chrono::milliseconds;

const SrtEndpoint kLoopbackAnyPort{asio::ip::address_v4::loopback(), 0};

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A message of `size` bytes that says which one it is.
std::string message(int index, std::size_t size) {
  std::string m = "#" + std::to_string(index) + ":";
  while (m.size() < size) m.push_back(static_cast<char>('a' + (m.size() + static_cast<std::size_t>(index)) % 26));
  m.resize(size);
  return m;
}

int option(const SrtSocket& socket, SRT_SOCKOPT opt) {
  int value = -1;
  int len = sizeof(value);
  srt_getsockflag(srt_detail::SocketAccess::state(socket)->id(), opt, &value, &len);
  return value;
}

struct Connection {
  SrtListener listener;
  SrtSocket caller;
  SrtSocket accepted;
};

// A listener on a port of its own and a caller connected to it.
awaitable<Connection> connect_pair(SrtSettings listen, SrtSettings call, SrtListenCallback on_call = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = SrtListener::open(ex, kLoopbackAnyPort, listen, std::move(on_call));
  if (!listener) throw boost::system::system_error(listener.error());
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
  } cases[] = {
      {"defaults, no encryption", std::nullopt, std::nullopt, std::nullopt},
      {"10-byte passphrase, 80 ms", 80, std::string(10, 'k'), "push_vmix-1:2"},
      {"79-byte passphrase, 250 ms", 250, std::string(79, 'z'), "return_site_3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      const SrtSettings listen{c.latency, c.passphrase, std::nullopt};
      const SrtSettings call{c.latency, c.passphrase, c.stream_id};
      auto conn = co_await connect_pair(listen, call);
      EXPECT_EQ(conn.accepted.stream_id(), c.stream_id);
      EXPECT_EQ(conn.caller.stream_id(), c.stream_id);
      EXPECT_EQ(conn.caller.peer(), conn.listener.local_endpoint());
      EXPECT_EQ(conn.accepted.peer().address(), asio::ip::address_v4::loopback());
      const int latency = static_cast<int>(c.latency.value_or(120));
      EXPECT_EQ(option(conn.accepted, SRTO_RCVLATENCY), latency);
      EXPECT_EQ(option(conn.caller, SRTO_RCVLATENCY), latency);
      EXPECT_EQ(option(conn.caller, SRTO_PEERLATENCY), latency);
      const bool encrypted = c.passphrase.has_value();
      EXPECT_EQ(option(conn.accepted, SRTO_KMSTATE) == SRT_KM_S_SECURED, encrypted);
      EXPECT_EQ(option(conn.caller, SRTO_KMSTATE) == SRT_KM_S_SECURED, encrypted);

      std::array<std::byte, 2048> buffer{};
      for (auto [from, to] : {std::pair{&conn.caller, &conn.accepted}, std::pair{&conn.accepted, &conn.caller}}) {
        std::vector<std::string> sent;
        for (int i = 0; i < 40; ++i) {
          sent.push_back(message(i, 1 + static_cast<std::size_t>(i) * 97 % kSrtMaxMessageSize));
          co_await from->async_send(bytes(sent.back()), use_awaitable);
        }
        co_await from->async_send(bytes(std::string(kSrtMaxMessageSize, 'm')), use_awaitable);
        sent.push_back(std::string(kSrtMaxMessageSize, 'm'));
        for (const auto& expected : sent) {
          const auto n = co_await to->async_receive(buffer, use_awaitable);
          EXPECT_EQ(text(std::span(buffer).first(n)), expected);
        }
      }
    }());
  }
}

TEST_F(SrtSocketTest, MismatchedEncryptionIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> listener;
    std::optional<std::string> caller;
    int reason;
  } cases[] = {
      {"wrong passphrase", "the listener's secret", "not the right secret", SRT_REJ_BADSECRET},
      {"caller without passphrase", "the listener's secret", std::nullopt, SRT_REJ_UNSECURE},
      {"caller with passphrase, listener without", std::nullopt, "the caller's secret", SRT_REJ_UNSECURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = SrtListener::open(ex, kLoopbackAnyPort, {std::nullopt, c.listener, std::nullopt});
      EXPECT_TRUE(listener) << listener.error().message();
      const SrtSettings call{std::nullopt, c.caller, std::nullopt};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, srt_rejection(c.reason)) << ec.message();
      EXPECT_FALSE(socket.is_open());
      // Nothing reaches the listener's owner.
      asio::steady_timer timer(ex, milliseconds(500));
      auto winner = co_await (listener->async_accept(use_awaitable) || timer.async_wait(use_awaitable));
      EXPECT_EQ(winner.index(), 1u);
    }());
  }
}

TEST_F(SrtSocketTest, PassphraseOutside10To79BytesFailsAndNeverConnectsInTheClear) {
  for (const std::size_t length : {0u, 9u, 80u, 200u}) {
    SCOPED_TRACE(length);
    const std::string passphrase(length, 'p');
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::atomic<int> calls{0};
      const SrtSettings plain;
      auto listener = SrtListener::open(ex, kLoopbackAnyPort, plain, [&](const SrtIncomingCall&) {
        ++calls;
        return SrtCallDecision::accept();
      });
      const SrtSettings call{std::nullopt, passphrase, "push_vmix-1:1"};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, SrtErrc::passphrase_length);
      EXPECT_EQ(ec.message(), "passphrase must be 10 to 79 bytes");
      EXPECT_FALSE(socket.is_open());
      const SrtSettings listen{std::nullopt, passphrase, std::nullopt};
      auto refused = SrtListener::open(ex, kLoopbackAnyPort, listen);
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(refused.error(), SrtErrc::passphrase_length);
      }
      // No handshake ever reached the plain listener.
      asio::steady_timer timer(ex, milliseconds(500));
      auto winner = co_await (listener->async_accept(use_awaitable) || timer.async_wait(use_awaitable));
      EXPECT_EQ(winner.index(), 1u);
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
    auto listener = SrtListener::open(ex, kLoopbackAnyPort, SrtSettings{}, [&](const SrtIncomingCall& call) {
      std::lock_guard lock(mutex);
      seen.emplace_back(call.stream_id);
      EXPECT_EQ(call.peer.address(), asio::ip::address_v4::loopback());
      if (call.stream_id == "return_site_2") return SrtCallDecision::accept();
      if (!call.stream_id) return SrtCallDecision::reject(kSrtRejectBadRequest);
      if (call.stream_id->starts_with("push_")) return SrtCallDecision::reject(kSrtRejectForbidden);
      return SrtCallDecision::reject(srt_user_reject_reason(1));
    });
    for (const auto& c : cases) {
      // (No SCOPED_TRACE: its record is per thread and a coroutine moves.)
      const auto name = c.stream_id.value_or("(none)");
      const SrtSettings call{std::nullopt, std::nullopt, c.stream_id};
      auto [ec, socket] = co_await async_srt_connect(ex, listener->local_endpoint(), call, asio::as_tuple(use_awaitable));
      if (!c.reject) {
        EXPECT_FALSE(ec) << name << ": " << ec.message();
        auto accepted = co_await listener->async_accept(use_awaitable);
        EXPECT_EQ(accepted.stream_id(), c.stream_id) << name;
      } else {
        EXPECT_EQ(ec, srt_rejection(*c.reject)) << name;
        EXPECT_EQ(ec.message(), c.text) << name;
      }
      std::lock_guard lock(mutex);
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(&c - cases + 1)) << name;
      if (!seen.empty()) {
        EXPECT_EQ(seen.back(), c.stream_id) << name;
      }
    }
  }());
}

TEST_F(SrtSocketTest, BindFailuresCarryTheSystemError) {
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
    EXPECT_EQ(listener.error(), c.expected) << listener.error().message();
  }
}

}  // namespace
}  // namespace vantorelle
