#pragma once
// The named-task registry: the long-running background tasks (relays, the
// return multiplexer, the slate, the state push, the Peplink poll) under text
// keys, at most one live task per key.
//
// A shared handle: copies refer to one table, and when the last copy goes
// away every listed task is aborted (as stop_all does).
//
// Keys are compared byte for byte and never parsed. A task that ends by
// itself stays listed until an operation on its key finds it finished.
//
// Every operation takes the table's lock for writing, for one table
// operation plus the spawn (start, restart) or the abort requests (stop,
// restart, stop_all); it is never held across a wait and no body code runs
// under it. Since the spawn happens inside the lock, of two concurrent starts
// of one key exactly one starts its task.
//
// A key's tasks never overlap: a task stopped (or replaced by restart) stays
// on the key's list of predecessors until it has ended, and a task started
// under the key while one of them still winds down runs its body only once
// they have all ended. So a listener never races its predecessor for a port,
// even when a start follows a stop at once (ENGINEERING.md section 3).

#include "common/expected.hpp"
#include "common/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>

namespace vantorelle {

struct NamedTaskError {
  enum class Kind { AlreadyRunning, NotFound };

  Kind kind = Kind::NotFound;
  std::string key;

  static NamedTaskError already_running(std::string key) { return {Kind::AlreadyRunning, std::move(key)}; }
  static NamedTaskError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }

  // The text users see.
  std::string display() const;

  bool operator==(const NamedTaskError&) const = default;
};

class NamedTaskRegistry {
 public:
  // An empty registry whose tasks run on ex's context.
  explicit NamedTaskRegistry(boost::asio::any_io_executor ex);

  // Spawns body under key, unless a task that has not finished holds the key:
  // then AlreadyRunning, and the body is destroyed without having run, after
  // the lock has been released. A finished task's entry is replaced (its
  // handle let go). Never waits and never runs any of the body itself.
  Expected<void, NamedTaskError> start(const std::string& key, boost::asio::awaitable<void> body);

  // The same with a callable that returns the body (see as_task_body): the
  // callable is only called if the task starts.
  template <class F>
    requires std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
  Expected<void, NamedTaskError> start(const std::string& key, F factory) {
    return start(key, as_task_body(std::move(factory)));
  }

  // Removes the key and requests its task's abort; NotFound when not listed.
  // Does not wait for the task to end.
  Expected<void, NamedTaskError> stop(const std::string& key);

  // stop, handing back a handle whose end the caller can await
  // (TaskHandle::finished): what a stop route or a delete does before it
  // answers. It finishes once the stopped task and every earlier task of the
  // key still winding down (a restart stopped before its body began waits
  // for them, but ends at once) have ended; only await it, never abort it.
  Expected<TaskHandle, NamedTaskError> take(const std::string& key);

  // Stop then start of the key as one step: the key's task (if any) is
  // aborted and the new task takes the key at once, so a concurrent start of
  // the key is refused, but the body runs only after the old task (and any
  // earlier one still winding down) has ended. Never waits. A restart that is
  // itself replaced before its body began ends without running the body.
  void restart(const std::string& key, boost::asio::awaitable<void> body);

  template <class F>
    requires std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
  void restart(const std::string& key, F factory) {
    restart(key, as_task_body(std::move(factory)));
  }

  // Removes the key, requests the abort, and completes once the task (and
  // every earlier one of the key, as take) has really ended: its sockets
  // closed, its children reaped. Completes at once when the key is not listed.
  boost::asio::awaitable<void> stop_and_wait(std::string key);

  // True while the key's task has not finished; a finished entry is removed.
  bool is_running(const std::string& key);

  // Empties the table and requests every task's abort, without waiting.
  void stop_all();

  // The key's task handle, if listed (finished or not).
  TaskHandle handle(const std::string& key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
