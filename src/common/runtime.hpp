#pragma once
// The asynchronous runtime every task of the gateway runs on: one io_context
// driven by one worker thread per processor, and a separate pool of threads
// for work that blocks (libcurl, file I/O that can stall, capture loops).
//
// A runtime worker never waits on the network, on another process or on a
// write it must flush: such work is handed to the blocking pool with
// run_blocking and awaited. A few short calls on local files (a stat, the
// removal of a small file) and the start of a child process still run on
// the worker that needs them.
//
// The other thread groups of the gateway (the SRT reactors, the datagram
// pump) are services of io_context(), installed by whoever starts the
// gateway on the runtime. The runtime therefore ends everything in one order:
// shutdown() aborts the tasks and waits for them, then joins the workers and
// the blocking pool; destroying the runtime then shuts the io_context's
// services down, the last installed first (the pump before the reactors),
// before freeing them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorelle {

// Makes a write to a closed socket or pipe fail with EPIPE instead of
// killing the process. Called once at start-up; calling it again is harmless.
void ignore_sigpipe();

class Runtime {
 public:
  // workers: threads running the io_context; 0 means one per processor, at
  // least 2. blocking_threads: size of the blocking pool; 0 means the default
  // (32). A blocking call holds one pool thread for as long as it runs, so
  // long-lived loops on the pool count against this number.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  // Shuts down (see shutdown) when not done already.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() noexcept { return pool_; }
  unsigned worker_count() const noexcept { return worker_count_; }

  // Aborts every task still running on this runtime and waits up to `grace`
  // for them to end (so their sockets close and their children are reaped),
  // then stops the io_context and joins the workers and the blocking pool.
  // A blocking call that never returns keeps the pool's join waiting.
  // Idempotent. Must not be called from a runtime worker or a pool thread.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  unsigned worker_count_ = 0;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

namespace detail {

template <class R>
struct BlockingCall {
  std::stop_source stop;
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingCall<void> {
  std::stop_source stop;
  std::exception_ptr error;
};

template <class R>
struct StopOnCancel {
  std::shared_ptr<BlockingCall<R>> call;
  void operator()(boost::asio::cancellation_type_t) const { call->stop.request_stop(); }
};

template <class F>
struct BlockingResultOf {
  using type = std::invoke_result_t<F&>;
};

template <class F>
  requires std::is_invocable_v<F&, std::stop_token>
struct BlockingResultOf<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

}  // namespace detail

namespace detail {

template <class Fn>
boost::asio::awaitable<typename BlockingResultOf<Fn>::type> run_blocking_on(boost::asio::thread_pool& pool, Fn fn) {
  using R = typename BlockingResultOf<Fn>::type;
  auto call = std::make_shared<BlockingCall<R>>();

  auto initiation = [&pool, call](auto handler, Fn f) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<StopOnCancel<R>>(StopOnCancel<R>{call});
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [call, f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      // fn and what it owns are gone before the coroutine resumes.
      [&call](Fn fn) {
        try {
          if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
            if constexpr (std::is_void_v<R>) {
              fn(call->stop.get_token());
            } else {
              call->value.emplace(fn(call->stop.get_token()));
            }
          } else {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              call->value.emplace(fn());
            }
          }
        } catch (...) {
          call->error = std::current_exception();
        }
      }(std::move(f));
      // From here the result belongs to the awaiting side alone: the last
      // reference to it, and so to an exception it carries, goes there and
      // never on this thread while the coroutine may be reading it.
      call.reset();
      // The cancellation slot belongs to the awaiting coroutine's executor,
      // so it is cleared there, right before the coroutine resumes.
      auto ex = work.get_executor();
      boost::asio::post(ex, [handler = std::move(handler)]() mutable {
        auto s = boost::asio::get_associated_cancellation_slot(handler);
        if (s.is_connected()) s.clear();
        std::move(handler)();
      });
    });
  };

  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable, std::move(fn));

  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace detail

// Runs fn on the pool and resumes the awaiting coroutine, on its own
// executor, with fn's result; an exception thrown by fn is rethrown in the
// coroutine. fn may take a std::stop_token: a stop is requested when the
// awaiting task is aborted, and a long call should watch it and return
// early. Either way the awaiting coroutine resumes only after fn has
// returned (a running call cannot be taken away from the pool), and an
// aborted task then ends at its next suspension.
//
// g++ 12 destroys a lambda (or a braced aggregate) that is created as a
// temporary inside a co_await expression twice: bind fn to a local first,
//   auto read = [path] { return load(path); };
//   auto text = co_await run_blocking(pool, std::move(read));
// never `co_await run_blocking(pool, [path] { ... })` with captures by value.
template <class F>
boost::asio::awaitable<typename detail::BlockingResultOf<F>::type> run_blocking(boost::asio::thread_pool& pool, F fn) {
  return detail::run_blocking_on<F>(pool, std::move(fn));
}

}  // namespace vantorelle
