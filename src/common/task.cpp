#include "common/task.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorelle {

namespace asio = boost::asio;

namespace {

using FinishChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A task spawned from inside another task is given that task's strand as
// executor; its own strand must sit on the context's executor instead, or
// the two tasks would be serialised with each other.
asio::any_io_executor base_executor(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) {
      ex = s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// A strand over the context's own executor type where it is one we know.
// An any_io_executor holds such a strand in its small-object buffer, whereas
// a strand over an any_io_executor does not fit and every copy of it (each
// asynchronous operation makes a few) would allocate.
asio::any_io_executor make_task_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* pool = ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(ex);
}

}  // namespace

namespace detail {

struct TaskState {
  TaskState(std::string n, const asio::any_io_executor& ex)
      : name(std::move(n)), context(&asio::query(ex, asio::execution::context)), strand(make_task_strand(ex)) {}

  const std::string name;
  const asio::execution_context* const context;
  const asio::any_io_executor strand;
  // Emitted only on the strand: a cancellation signal is not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FinishChannel>> waiters;
};

}  // namespace detail

namespace {

using detail::TaskState;

struct LiveTasks {
  std::mutex mu;
  std::unordered_map<const TaskState*, std::weak_ptr<TaskState>> tasks;
};

LiveTasks& live_tasks() {
  static LiveTasks* const live = new LiveTasks;  // outlives every static destructor
  return *live;
}

void mark_finished(TaskState& st) {
  std::vector<std::shared_ptr<FinishChannel>> waiters;
  {
    std::lock_guard lock(st.mu);
    st.finished.store(true);
    waiters.swap(st.waiters);
  }
  st.cv.notify_all();
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
  LiveTasks& live = live_tasks();
  std::lock_guard lock(live.mu);
  live.tasks.erase(&st);
}

// Lives in the task's outermost frame as a parameter, so it is destroyed
// with that frame: after the body's own frame, and also when the frame is
// torn down without the body ever finishing.
class EndGuard {
 public:
  explicit EndGuard(std::shared_ptr<TaskState> st) : st_(std::move(st)) {}
  EndGuard(EndGuard&& other) noexcept : st_(std::move(other.st_)) {}
  EndGuard& operator=(EndGuard&&) = delete;
  ~EndGuard() {
    if (st_) mark_finished(*st_);
  }

 private:
  std::shared_ptr<TaskState> st_;
};

void report_task_failure(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (!is_abort(e)) append_log(std::string("panic: ") + e.what());
  } catch (...) {
    append_log("panic: unknown error");
  }
}

asio::awaitable<void> task_main([[maybe_unused]] EndGuard guard, asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
    report_task_failure(std::current_exception());
  }
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskState> st) {
  if (!st) co_return;
  auto ch = std::make_shared<FinishChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(st->mu);
    if (st->finished.load()) co_return;
    st->waiters.push_back(ch);
  }
  // An aborted waiter leaves; its channel must not pile up in the list.
  struct Unlist {
    TaskState& st;
    const std::shared_ptr<FinishChannel>& ch;
    ~Unlist() {
      std::lock_guard lock(st.mu);
      std::erase(st.waiters, ch);
    }
  } unlist{*st, ch};
  auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  // An aborted waiter's receive is cancelled; it ends, as every await of an
  // aborted task does, with operation_aborted (channel_cancelled would read
  // as a panic).
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (ec) throw boost::system::system_error(ec);
}

void request_abort(const std::shared_ptr<TaskState>& st) {
  if (!st || st->finished.load()) return;
  asio::post(st->strand, [st] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

bool TaskHandle::is_finished() const noexcept { return !state_ || state_->finished.load(); }

void TaskHandle::abort() const { request_abort(state_); }

asio::awaitable<void> TaskHandle::finished() const { return wait_finished(state_); }

asio::awaitable<void> TaskHandle::stopped() const {
  abort();
  return wait_finished(state_);
}

bool TaskHandle::wait_finished_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->finished.load(); });
}

const std::string& TaskHandle::name() const noexcept {
  static const std::string none;
  return state_ ? state_->name : none;
}

TaskHandle spawn_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body) {
  auto st = std::make_shared<TaskState>(std::move(name), base_executor(ex));
  {
    LiveTasks& live = live_tasks();
    std::lock_guard lock(live.mu);
    live.tasks.emplace(st.get(), st);
  }
  // The completion handler keeps the state, and with it the signal that the
  // coroutine's cancellation state hangs off, until the coroutine is done.
  asio::co_spawn(st->strand, task_main(EndGuard(st), std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e) report_task_failure(e);
                 }));
  return TaskHandle(std::move(st));
}

bool is_abort(const std::exception& error) noexcept {
  // An abort that ends a race of awaits (awaitable operators) ends every
  // branch of it, and the race reports them together; the first stands for
  // them all.
  if (const auto* joint = dynamic_cast<const asio::multiple_exceptions*>(&error)) {
    return is_abort(joint->first_exception());
  }
  const auto* se = dynamic_cast<const boost::system::system_error*>(&error);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

bool is_abort(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_abort(e);
  } catch (...) {
    return false;
  }
}

namespace {

std::vector<std::shared_ptr<TaskState>> unfinished_tasks(const asio::execution_context& context) {
  std::vector<std::shared_ptr<TaskState>> states;
  LiveTasks& live = live_tasks();
  std::lock_guard lock(live.mu);
  for (const auto& [ptr, weak] : live.tasks) {
    auto st = weak.lock();
    if (st && st->context == &context && !st->finished.load()) states.push_back(std::move(st));
  }
  return states;
}

}  // namespace

std::size_t live_task_count(const asio::execution_context& context) { return unfinished_tasks(context).size(); }

bool abort_all_tasks_and_wait(const asio::execution_context& context, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto states = unfinished_tasks(context);
  for (auto& st : states) request_abort(st);
  bool all = true;
  for (auto& st : states) {
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_until(lock, deadline, [&] { return st->finished.load(); })) all = false;
  }
  return all;
}

}  // namespace vantorelle
