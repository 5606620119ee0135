#pragma once
// The waits and abort checks every relay shares.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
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

}  // namespace vantorelle
