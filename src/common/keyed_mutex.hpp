#pragma once
// An asynchronous mutex per text key: of the coroutines that lock one key,
// one at a time holds it, in the order they asked, while other keys go on
// unhindered. A holder may await anything while it holds the key (a task's
// end, a file write); the others wait without blocking a thread.
//
// The key is held for as long as the Guard lives. A waiter whose task is
// aborted leaves the line with operation_aborted, and if the key had just
// been handed to it, hands it on. Keys nobody holds or waits for are
// forgotten. Copies of a KeyedMutex share one table, so it can be kept in a
// shared state that is copied around.
//
// One std::mutex guards the table, held for one table operation and never
// across a wait; handing the key on posts to the next waiter's executor.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vantorelle {

class KeyedMutex {
  struct Table;
  struct Waiter;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Lets go of the key now rather than at destruction.
    void unlock();

   private:
    friend class KeyedMutex;
    Guard(std::shared_ptr<Table> table, std::string key, std::shared_ptr<Waiter> holder)
        : table_(std::move(table)), key_(std::move(key)), holder_(std::move(holder)) {}

    std::shared_ptr<Table> table_;
    std::string key_;
    std::shared_ptr<Waiter> holder_;
  };

  KeyedMutex();

  // Completes once the calling coroutine holds the key. Throws
  // operation_aborted when its task is aborted while it waits.
  boost::asio::awaitable<Guard> lock(std::string key);

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
