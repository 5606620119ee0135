/*
 * Implements the shared waits and abort checks: timers run on the awaiting coroutine's executor,
 * so aborting the task ends a wait with operation_aborted, and two helpers rethrow a requested
 * cancellation, or an operation_aborted code received as a value, as system_error.
 */
#include "srt_relay/relay_waits.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vantorelle {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_forever() {
  // An expiry of time_point::max() never arrives, so only cancellation ends this wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

void throw_if_aborted(const asio::cancellation_state& state) {
  // Any requested cancellation type counts, not only terminal.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace vantorelle
