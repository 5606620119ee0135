#pragma once
// A test fixture with an io_context run by two threads, so that completions
// cross threads as they do in the gateway, and helpers that run a coroutine
// to its end with a generous deadline.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/library_leaks.hpp"

namespace vantorelle::testing {

class AsyncTest : public ::testing::Test {
 public:
  AsyncTest() : work_(io.get_executor()) {
    keep_library_leak_suppressions();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }

  ~AsyncTest() override {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  Strand make_strand() { return boost::asio::make_strand(io); }

  // Runs `task` on a strand of its own and returns its result (or rethrows
  // its exception). A task that hangs ends the test program: its frame may
  // refer to the test's locals.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(make_strand(), std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    wait_or_abort(future, limit);
    return future.get();
  }

  void run(boost::asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(make_strand(), std::move(task), [promise](std::exception_ptr e) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value();
      }
    });
    wait_or_abort(future, limit);
    future.get();
  }

  template <class F>
  static void wait_or_abort(F& future, std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a task did not end within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
  }

  // support/eventually.hpp, reachable unqualified from a fixture's tests.
  template <class Condition>
  static bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                         std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    return ::vantorelle::testing::eventually(std::forward<Condition>(condition), limit, every);
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vantorelle::testing
