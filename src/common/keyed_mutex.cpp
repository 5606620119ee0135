#include "common/keyed_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace vantorelle {

namespace asio = boost::asio;

struct KeyedMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : handed(ex, 1) {}
  // Sent to once, when the key is handed to this waiter.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> handed;
};

struct KeyedMutex::Table {
  std::mutex mu;
  // Per key: its holder at the front, then its waiters in the order they came.
  std::map<std::string, std::deque<std::shared_ptr<Waiter>>> lines;

  // Joins the key's line; true when the key was free and is now held.
  bool join(const std::string& key, std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mu);
    auto& line = lines[key];
    line.push_back(std::move(waiter));
    return line.size() == 1;
  }

  // Takes the waiter out of the key's line; if it held the key, the next in
  // line is handed it. Who holds the key is decided here, by the line, not
  // by whether a hand-over was received: a waiter aborted just as it was
  // handed the key finds itself at the front and hands it on.
  void leave(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      const auto it = lines.find(key);
      if (it == lines.end()) return;
      auto& line = it->second;
      const bool held = line.front() == waiter;
      std::erase(line, waiter);
      if (line.empty()) {
        lines.erase(it);
      } else if (held) {
        next = line.front();
      }
    }
    // A channel with room for one message, sent to once: never refused.
    if (next) (void)next->handed.try_send(boost::system::error_code{});
  }
};

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

KeyedMutex::Guard::~Guard() { unlock(); }

void KeyedMutex::Guard::unlock() {
  if (!table_) return;
  table_->leave(key_, holder_);
  table_.reset();
  holder_.reset();
}

KeyedMutex::KeyedMutex() : table_(std::make_shared<Table>()) {}

asio::awaitable<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  auto me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  if (table_->join(key, me)) co_return Guard(table_, std::move(key), std::move(me));

  // However the wait ends but by the hand-over, the line is left.
  struct Leave {
    Table& table;
    const std::string& key;
    const std::shared_ptr<Waiter>& me;
    bool armed = true;
    ~Leave() {
      if (armed) table.leave(key, me);
    }
  } leave{*table_, key, me};
  auto [ec] = co_await me->handed.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (ec) throw boost::system::system_error(ec);
  leave.armed = false;
  co_return Guard(table_, std::move(key), std::move(me));
}

}  // namespace vantorelle
