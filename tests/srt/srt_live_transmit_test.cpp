// Our SRT sockets against a real peer: the SRT project's own srt-live-transmit.

#include <gtest/gtest.h>
#include <srt/srt.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "srt/socket.hpp"
#include "support/async_fixture.hpp"
#include "support/peer_process.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

const std::string kPassphrase = "interop passphrase 42";
constexpr int kWanted = 30;

// Datagram i: 1316 bytes (seven MPEG-TS packets) that carry i.
std::string datagram(int i) {
  std::string d(1316, static_cast<char>('A' + i % 26));
  const auto tag = std::to_string(i) + ";";
  d.replace(0, tag.size(), tag);
  return d;
}

// The index a datagram carries, or -1 when it is not one of ours.
int index_of(std::string_view d) {
  const auto end = d.find(';');
  if (d.size() != 1316 || end == std::string_view::npos) return -1;
  const int i = std::stoi(std::string(d.substr(0, end)));
  return d == datagram(i) ? i : -1;
}

// The indices must be ours, whole and in order; a peer starting late may
// have missed the first ones.
void expect_whole_and_in_order(const std::vector<int>& indices) {
  ASSERT_GE(indices.size(), static_cast<std::size_t>(kWanted));
  for (std::size_t k = 0; k < indices.size(); ++k) {
    EXPECT_GE(indices[k], 0) << "message " << k << " is not a datagram that was sent";
    if (k > 0) {
      EXPECT_EQ(indices[k], indices[k - 1] + 1) << "at message " << k;
    }
  }
}

class SrtLiveTransmitTest : public testing::AsyncTest {};

TEST_F(SrtLiveTransmitTest, ItsCallerReachesOurListenerWithStreamIdAndEncryption) {
  const auto udp_in = testing::free_udp_port();
  auto strand = make_strand();
  std::mutex mutex;
  std::vector<std::string> stream_ids;
  const SrtSettings settings{200, kPassphrase, std::nullopt};
  auto listener = SrtListener::open(strand, {asio::ip::address_v4::loopback(), 0}, settings,
                                    [&](const SrtIncomingCall& call) {
                                      std::lock_guard lock(mutex);
                                      stream_ids.emplace_back(call.stream_id.value_or("(none)"));
                                      return SrtCallDecision::accept();
                                    });
  ASSERT_TRUE(listener) << listener.error().message();
  // Its own 3 s for the handshake, which a loaded machine misses (it then
  // gives up on a connection our listener has taken), is given the time our
  // calls take.
  testing::PeerProcess peer({"srt-live-transmit", "-q", "-loglevel:fatal",
                             "udp://127.0.0.1:" + std::to_string(udp_in),
                             "srt://127.0.0.1:" + std::to_string(listener->local_endpoint().port()) +
                                 "?passphrase=" + kPassphrase + "&streamid=site-3&latency=200&conntimeo=" +
                                 std::to_string(kSrtConnectTimeout.count())});

  // Datagrams go to the peer's UDP input until enough have come out of our
  // listener (the peer drops those it receives before it is connected).
  std::atomic<bool> enough{false};
  std::atomic<bool> sender_done{false};
  asio::co_spawn(
      make_strand(),
      [&]() -> awaitable<void> {
        asio::ip::udp::socket out(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
        asio::steady_timer pause(out.get_executor());
        for (int i = 0; !enough; ++i) {
          const auto d = datagram(i);
          co_await out.async_send_to(asio::buffer(d), {asio::ip::address_v4::loopback(), udp_in},
                                     asio::as_tuple(use_awaitable));
          pause.expires_after(5ms);
          co_await pause.async_wait(use_awaitable);
        }
      },
      [&](std::exception_ptr) { sender_done = true; });

  const auto indices = run([&]() -> awaitable<std::vector<int>> {
    auto accepted = co_await listener->async_accept(use_awaitable);
    EXPECT_EQ(accepted.stream_id(), "site-3");
    std::array<std::byte, 2048> buffer{};
    std::vector<int> got;
    while (got.size() < kWanted) {
      const auto n = co_await accepted.async_receive(buffer, use_awaitable);
      got.push_back(index_of({reinterpret_cast<const char*>(buffer.data()), n}));
    }
    co_return got;
  }());
  enough = true;
  EXPECT_TRUE(eventually([&] { return sender_done.load(); }));
  expect_whole_and_in_order(indices);
  // A caller that repeats its handshake is asked about more than once.
  std::lock_guard lock(mutex);
  EXPECT_FALSE(stream_ids.empty());
  for (const auto& id : stream_ids) EXPECT_EQ(id, "site-3");
}

TEST_F(SrtLiveTransmitTest, OurCallerReachesItsListenerOnlyWithTheRightPassphrase) {
  const auto srt_port = testing::free_udp_port();
  asio::ip::udp::socket udp_out(io, {asio::ip::address_v4::loopback(), 0});
  testing::PeerProcess peer({"srt-live-transmit", "-q", "-loglevel:fatal",
                             "srt://:" + std::to_string(srt_port) + "?mode=listener&passphrase=" + kPassphrase +
                                 "&latency=200",
                             "udp://127.0.0.1:" + std::to_string(udp_out.local_endpoint().port())});
  const SrtEndpoint remote{asio::ip::address_v4::loopback(), srt_port};

  // The wrong passphrase is refused as such once the peer listens (until
  // then a call times out).
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const SrtSettings wrong{200, std::string("not the interop passphrase"), std::nullopt};
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto [ec, socket] = co_await async_srt_connect(ex, remote, wrong, asio::as_tuple(use_awaitable));
      EXPECT_FALSE(socket.is_open());
      if (ec == srt_rejection(SRT_REJ_TIMEOUT)) continue;
      EXPECT_EQ(ec, srt_rejection(SRT_REJ_BADSECRET)) << ec.message();
      co_return;
    }
    ADD_FAILURE() << "srt-live-transmit never answered";
  }());

  std::atomic<bool> enough{false};
  std::atomic<bool> sender_done{false};
  SrtSocket caller = run([&]() -> awaitable<SrtSocket> {
    auto ex = co_await asio::this_coro::executor;
    const SrtSettings right{200, kPassphrase, std::nullopt};
    co_return co_await async_srt_connect(ex, remote, right, use_awaitable);
  }());
  EXPECT_EQ(caller.peer(), remote);
  asio::co_spawn(
      make_strand(),
      [&]() -> awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; !enough; ++i) {
          const auto d = datagram(i);
          co_await caller.async_send(std::as_bytes(std::span(d)), use_awaitable);
          pause.expires_after(5ms);
          co_await pause.async_wait(use_awaitable);
        }
      },
      [&](std::exception_ptr) { sender_done = true; });

  const auto indices = run([&]() -> awaitable<std::vector<int>> {
    std::array<char, 2048> buffer{};
    std::vector<int> got;
    while (got.size() < kWanted) {
      const auto n = co_await udp_out.async_receive(asio::buffer(buffer), use_awaitable);
      got.push_back(index_of({buffer.data(), n}));
    }
    co_return got;
  }());
  enough = true;
  expect_whole_and_in_order(indices);
  // The sender refers to this frame: it has to end first.
  EXPECT_TRUE(eventually([&] { return sender_done.load(); }));
}

}  // namespace
}  // namespace vantorelle
