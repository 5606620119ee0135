#pragma once
// Tasks: coroutines spawned onto the runtime, each on a strand of its own,
// that any thread can query and abort through a TaskHandle.
//
// Abort is cancellation. Once a task is aborted, the suspension it is in (or
// its next one, if it is busy between awaits) throws
// boost::asio::error::operation_aborted, and so does every later co_await;
// the unwinding then closes the task's sockets and kills and reaps its
// children through their destructors. A body that catches errors to retry
// must let operation_aborted through (see is_abort).
//
// How a task ends:
// - it returns, or it ends by operation_aborted: nothing is written;
// - it throws anything else: "panic: " and the error's description go to
//   the log, and only that task ends.
//
// A task counts as finished once its coroutine frame has been destroyed, so
// whatever the frame owned has been released by then.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
}

namespace vantorelle {

namespace detail {
struct TaskState;
}

// Shared handle of one spawned task. Copies refer to the same task. Letting
// go of every handle neither stops the task nor waits for it.
class TaskHandle {
 public:
  // Refers to no task; it reads as finished and ignores abort.
  TaskHandle() = default;

  // Whether the task has ended (returned, failed, or completed its abort)
  // and its frame is gone. Never waits.
  bool is_finished() const noexcept;

  // Requests the abort. Callable from any thread; returns at once. A
  // finished task ignores it.
  void abort() const;

  // Completes once the task has finished, without aborting it. If the
  // awaiting task is itself aborted, this throws operation_aborted.
  boost::asio::awaitable<void> finished() const;

  // abort(), then finished(): on return the task's frame has been destroyed.
  // A task must not await its own stop.
  boost::asio::awaitable<void> stopped() const;

  // Blocks the calling thread until the task has finished or the timeout
  // has passed; true when finished. For threads outside the runtime (start-up,
  // shutdown, tests); a runtime worker must await finished() instead.
  bool wait_finished_for(std::chrono::milliseconds timeout) const;

  // The name given at spawn (empty for a default handle).
  const std::string& name() const noexcept;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name,
                               boost::asio::awaitable<void> body);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Spawns body as a task on the io_context (or pool) behind ex, on a new
// strand; ex may itself be a strand, e.g. the executor of the spawning task.
// Never runs any part of the body on the calling thread.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> body);

namespace detail {
template <class F>
boost::asio::awaitable<void> invoke_task_factory(F factory) {
  co_await factory();
}
}  // namespace detail

// Turns a callable that returns the body into a body. The callable lives in
// the task's frame for as long as the body runs, so a lambda's captures stay
// valid; it is called only when the task starts, and if the body is never
// started the callable is just destroyed.
template <class F>
  requires std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
boost::asio::awaitable<void> as_task_body(F factory) {
  return detail::invoke_task_factory(std::move(factory));
}

template <class F>
  requires std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name, F factory) {
  return spawn_task(ex, std::move(name), as_task_body(std::move(factory)));
}

// True for the error an aborted task's awaits throw, also as the joint
// report of a race of awaits that the abort ended.
bool is_abort(const std::exception_ptr& error) noexcept;
bool is_abort(const std::exception& error) noexcept;

// Tasks spawned onto the given context that have not finished yet.
std::size_t live_task_count(const boost::asio::execution_context& context);

// Requests the abort of every unfinished task of the context and blocks the
// calling thread (not a runtime worker) until they have all finished or the
// timeout has passed; true when all finished. Used when the runtime shuts
// down.
bool abort_all_tasks_and_wait(const boost::asio::execution_context& context, std::chrono::milliseconds timeout);

}  // namespace vantorelle
