#pragma once
// The waits and abort checks every relay shares.

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/error_code.hpp>

namespace vantorelle {

// Sleeps on the task's executor; an abort ends it with operation_aborted.
boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration length);

// An aborted task must leave by the abort, never with an error result its
// caller would book as a disconnect: throws operation_aborted once the
// task's cancellation has been requested.
void throw_if_aborted(const boost::asio::cancellation_state& state);

// The operations of an aborted task complete with operation_aborted; with
// as_tuple that arrives as a value, and the task must still end by it.
void rethrow_if_aborted(const boost::system::error_code& ec);

// Awaits a race of coroutines (awaitable operators). When the task is
// aborted, every branch ends by the abort and the race reports them
// together (a race of more than two nests one report in another); this
// hands on the first one that is not such a report, so the abort is seen as
// an abort.
template <class T>
boost::asio::awaitable<T> race(boost::asio::awaitable<T> branches) {
  std::exception_ptr first;
  try {
    co_return co_await std::move(branches);
  } catch (const boost::asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  for (;;) {
    try {
      std::rethrow_exception(first);
    } catch (const boost::asio::multiple_exceptions& e) {
      first = e.first_exception();
    }
  }
}

// Never completes: ends only by the task's abort (or the cancellation of the
// branch it stands in).
boost::asio::awaitable<void> wait_forever();

}  // namespace vantorelle
