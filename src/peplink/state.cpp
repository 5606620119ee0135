/*
 * Implements the shared Peplink state behind PeplinkState: a snapshot pointer swapped whole under
 * a shared mutex, a wake record through which poll_now() cuts the poll task's wait short, and an
 * atomic count of credential saves. Copies of a PeplinkState point at the same three heap objects,
 * so a publish or poll_now() through any copy reaches them all. The start-up helpers build the
 * state from the data folder and log a failure instead of stopping.
 */
#include "peplink/state.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "peplink/config.hpp"

namespace vantorelle {

namespace asio = boost::asio;

// The poll task's wait, and whether a cycle was asked for meanwhile. The
// timer belongs to the waiting task: it is only ever cancelled on that
// task's own executor.
struct PeplinkState::Wake {
  Mutex mutex;
  // Set by poll_now() and consumed by the next wait, so a request made while no wait is running is
  // not lost.
  bool pending VANTORELLE_GUARDED_BY(mutex) = false;
  // Held weakly so a finished wait's timer is not kept alive; poll_now() cancels only a timer that
  // still exists.
  std::weak_ptr<asio::steady_timer> timer VANTORELLE_GUARDED_BY(mutex);
};

PeplinkState::PeplinkState(std::filesystem::path config_path)
    : config_path_(std::move(config_path)),
      channel_(std::make_shared<Channel>()),
      wake_(std::make_shared<Wake>()),
      credentials_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Starts from an empty snapshot, so snapshot() has a value to copy before the first publish.
  channel_->latest = std::make_shared<const PeplinkSnapshot>();
}

Expected<PeplinkState, std::string> PeplinkState::init(std::filesystem::path config_path) {
  auto loaded = PeplinkConfig::load(config_path);
  if (!loaded) return unexpected(std::move(loaded.error()));
  return PeplinkState(std::move(config_path));
}

PeplinkSnapshot PeplinkState::snapshot() const {
  std::shared_ptr<const PeplinkSnapshot> latest;
  {
    SharedLockGuard lock(channel_->mutex);
    latest = channel_->latest;
  }
  // The copy is made after the lock is released. The local shared_ptr keeps this snapshot alive
  // even if a publish replaces it meanwhile.
  return *latest;
}

void PeplinkState::publish(PeplinkSnapshot snapshot) {
  auto next = std::make_shared<const PeplinkSnapshot>(std::move(snapshot));
  LockGuard lock(channel_->mutex);
  channel_->latest.swap(next);
  // The previous snapshot is released after the lock, by `next`.
}

void PeplinkState::poll_now() const {
  std::shared_ptr<asio::steady_timer> timer;
  {
    LockGuard lock(wake_->mutex);
    wake_->pending = true;
    timer = wake_->timer.lock();
  }
  if (timer) {
    auto ex = timer->get_executor();
    // The cancel is posted to the timer's own executor instead of being run here, so the timer is
    // only ever touched where its waiting task runs.
    asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
  }
}

void PeplinkState::credentials_saved() const {
  credentials_generation_->fetch_add(1);
  poll_now();
}

std::uint64_t PeplinkState::credentials_generation() const { return credentials_generation_->load(); }

asio::awaitable<void> PeplinkState::wait_for_next_poll(std::chrono::milliseconds interval) const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, interval);
  bool asked = false;
  {
    LockGuard lock(wake_->mutex);
    // Consumes a pending request. If poll_now() ran since the last wait, this returns at once;
    // otherwise the timer is registered so a later poll_now() can cancel it.
    asked = std::exchange(wake_->pending, false);
    if (!asked) wake_->timer = timer;
  }
  if (asked) co_return;
  // A cancel from poll_now() ends the wait without an exception; an abort
  // of the task must still end the task.
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    LockGuard lock(wake_->mutex);
    wake_->pending = false;
    wake_->timer.reset();
  }
  // as_tuple swallowed the operation_aborted error from either kind of cancel. The task's
  // cancellation state is what separates an abort from poll_now(), and an abort is rethrown so the
  // task ends.
  const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::filesystem::path peplink_config_path(const std::filesystem::path& data_folder) {
  return data_folder / kPeplinkConfigFileName;
}

std::string peplink_init_failure_line(std::string_view error) {
  return "peplink: failed to initialize, running without it: " + std::string(error);
}

std::optional<PeplinkState> init_peplink(const std::filesystem::path& data_folder) {
  auto state = PeplinkState::init(peplink_config_path(data_folder));
  if (!state) {
    append_log(peplink_init_failure_line(state.error()));
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace vantorelle
