// Counts the heap allocations of one thread.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "srt/socket.hpp"
#include "support/allocation_counter.hpp"
#include "support/async_fixture.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The fixture supplies run, which the test uses to finish connecting the pair before any traffic
// is counted.
class SrtAllocationTest : public testing::AsyncTest {};

// The relays send every datagram through a connection's sender, and read
// without waiting as try_receive does: once the library's buffers have grown
// to the traffic, neither allocates.
TEST_F(SrtAllocationTest, SendingAndReceivingAMessageAllocatesNothingOnceWarm) {
  // Declared outside the coroutine so the connected pair outlives it and can be used without
  // awaiting afterwards.
  SrtSocket caller;
  SrtSocket accepted;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = SrtListener::open(ex, {asio::ip::address_v4::loopback(), 0}, SrtSettings{});
    auto [c, a] = co_await (async_srt_connect(ex, listener->local_endpoint(), SrtSettings{}, asio::use_awaitable) &&
                            listener->async_accept(asio::use_awaitable));
    caller = std::move(c);
    accepted = std::move(a);
  }());
  // Every message is kSrtMaxMessageSize bytes, so each read is compared with that full length; the
  // 2048-byte buffer receives it.
  std::array<std::byte, kSrtMaxMessageSize> message{};
  std::array<std::byte, 2048> buffer{};
  // Taken once, before any counting starts, so getting the sender is never counted.
  const SrtSender sender = caller.sender();
  auto exchange = [&](int count, bool counting) {
    for (int i = 0; i < count; ++i) {
      // Counting is on only around the library call and off before the EXPECT, so the test's own
      // assertions add nothing to the count.
      testing::count_allocations_on_this_thread(counting);
      const auto ec = sender.send(message);
      testing::count_allocations_on_this_thread(false);
      EXPECT_FALSE(ec) << ec.message();
    }
    // Ten seconds bound the polling if fewer than count messages arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int received = 0; received < count && std::chrono::steady_clock::now() < deadline;) {
      testing::count_allocations_on_this_thread(counting);
      const auto r = accepted.try_receive(buffer);
      testing::count_allocations_on_this_thread(false);
      if (r) {
        EXPECT_EQ(*r, message.size());
        ++received;
      } else {
        // Any error other than would_block fails; the 1 ms sleep happens outside the counted
        // region while data arrives.
        EXPECT_EQ(r.error(), asio::error::would_block);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  // 300 uncounted exchanges let the buffers grow to this traffic; only the next 100 are counted,
  // and their total must be zero.
  exchange(300, false);
  exchange(100, true);
  EXPECT_EQ(testing::counted_allocations(), 0);
}

}  // namespace
}  // namespace vantorelle
