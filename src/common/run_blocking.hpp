#pragma once
// Runs a blocking call (libcurl, slow file I/O) on the blocking pool and
// resumes the awaiting coroutine on its own executor with the result, so a
// runtime worker never blocks.
//
// An exception thrown by the call is rethrown in the coroutine. The call
// itself is not interrupted when the awaiting task is aborted: give it a stop
// flag of its own where it must end early; the task sees its abort at its
// next suspension after the call returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantorelle {

// The callable is taken by value: the coroutine frame owns it, so an
// awaitable stored and awaited later never refers to a dead temporary.
template <class PoolExecutor, class F>
  requires boost::asio::execution::executor<PoolExecutor>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(PoolExecutor pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;

  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool](auto handler, F fn) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    // The value travels in an optional so that R need not be
    // default-constructible (the exception path has no value to give).
    std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        [pool](auto handler, F fn) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
  return run_blocking(pool.get_executor(), std::move(f));
}

}  // namespace vantorelle
