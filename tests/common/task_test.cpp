/*
 * Checks the task layer built on Runtime. spawn_task starts a named coroutine on an executor and
 * returns a TaskHandle, which any thread can use to abort the task, poll it or wait for it.
 * run_blocking runs a callable on a thread pool and resumes the coroutine with its result or its
 * exception. Each TaskTest gets a fresh Runtime, and TearDown shuts that runtime down. The tests
 * see a frame released when a Sentinel's flag is set, see a task end through wait_finished_for or
 * stopped, and read failures through log_text. That log must stay empty for aborts and hold a
 * single panic line for a thrown error.
 */
#include "common/task.hpp"

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "config/data_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"
#include "support/coroutine_sleep.hpp"
#include "support/eventually.hpp"

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::eventually;
using testing::sleep_for;

// Sets its flag when destroyed: proves a task's frame is gone.
struct Sentinel {
  // Shared so the test can keep a copy of the flag and read it after the Sentinel has moved into a
  // task's lambda and died with the frame.
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  Sentinel() = default;
  Sentinel(const Sentinel&) = delete;
  // Moving takes the flag and leaves the source with a null pointer, so only the final owner sets
  // it. Copying is deleted so a second owner can never exist.
  Sentinel(Sentinel&& o) noexcept : destroyed(std::move(o.destroyed)) {}
  ~Sentinel() {
    // The null check skips moved-from sentinels, whose destruction says nothing about any frame.
    if (destroyed) *destroyed = true;
  }
};

class TaskTest : public ::testing::Test {
 protected:
  // Shutting down here ends any task a test left running while program_data_ and rt_ are still
  // alive.
  void TearDown() override { rt_.shutdown(); }

  std::string log_text() const { return vantorelle::test::log_text(); }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test thread on the future until the awaitable completes. If the awaitable throws,
    // get() rethrows that exception here.
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }

  // Declared before rt_, so it is constructed first and destroyed last, and it outlives the
  // runtime.
  test::ScopedProgramData program_data_;
  Runtime rt_{2, 4};
};

TEST_F(TaskTest, RunsToTheEndWithoutAnyHandle) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The returned handle is dropped at once. done still becomes true, so dropping a handle does not
  // abort its task.
  spawn_task(rt_.executor(), "short", [done]() -> asio::awaitable<void> {
    // Suspends once before it ends, as real work does.
    co_await sleep_for(20ms);
    *done = true;
  });
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  // Polled rather than checked once, because the count may drop a little after done is set.
  EXPECT_TRUE(eventually([&] { return live_task_count(rt_.io_context()) == 0; }));
}

TEST_F(TaskTest, AbortEndsASuspendedTaskQuietlyAndReleasesItsFrame) {
  Sentinel s;
  auto destroyed = s.destroyed;
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  // Moving the sentinel into the capture ties its lifetime to the task's frame, so destroyed flips
  // only when that frame is released.
  TaskHandle h = spawn_task(rt_.executor(), "sleeper", [s = std::move(s), reached_end]() -> asio::awaitable<void> {
    co_await sleep_for(1h);  // suspended until the abort ends it
    *reached_end = true;
  });
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(h.name(), "sleeper");
  // Joining makes abort return before the checks. It also shows abort works from a thread that is
  // not one of the runtime's workers.
  std::thread([h] { h.abort(); }).join();  // from a thread outside the runtime
  ASSERT_TRUE(h.wait_finished_for(10s));
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(destroyed->load());
  // The abort makes the pending sleep throw, so the statement after it never runs.
  EXPECT_FALSE(reached_end->load());
  h.abort();  // a finished task ignores it
  // An abort is not a failure. Nothing is logged, unlike the panic line in
  // AFailingTaskLogsOnePanicLineAndTheRuntimeGoesOn.
  EXPECT_EQ(log_text(), "");
}

TEST_F(TaskTest, TaskBusyBetweenAwaitsEndsAtItsNextAwait) {
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  std::atomic<int> turns{0};
  TaskHandle h = spawn_task(rt_.executor(), "busy", [&]() -> asio::awaitable<void> {
    for (;;) {
      // Only the first pass spins. It holds a worker until release, so the abort arrives while the
      // task is running and not suspended.
      if (turns == 0) {
        busy = true;
        while (!release) std::this_thread::yield();  // holds its strand, no suspension
      }
      // A post cannot be cancelled by itself: only the task's cancelled
      // state can stop the loop here.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++turns;
    }
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  // Aborted before release is set, so the cancelled state is already there when the body reaches
  // its first post.
  h.abort();
  release = true;
  ASSERT_TRUE(h.wait_finished_for(10s));
  // Leaves room for one post to complete after release. More turns would mean the loop went on
  // past the abort.
  EXPECT_LE(turns.load(), 1);
  EXPECT_EQ(log_text(), "");
}

TEST_F(TaskTest, AbortedTaskKeepsFailingEveryAwaitItCatches) {
  // A body that swallows errors and retries still ends: every await after the
  // abort throws again.
  std::atomic<int> caught{0};
  std::atomic<bool> waiting{false};
  TaskHandle h = spawn_task(rt_.executor(), "retrier", [&]() -> asio::awaitable<void> {
    for (;;) {
      try {
        waiting = true;
        co_await sleep_for(1h);
      } catch (const std::exception& e) {
        // is_abort tells the abort's exception apart from other failures, and only aborts are
        // counted.
        if (is_abort(e)) ++caught;
      }
      // This sleep sits outside the try, so after the abort it throws uncaught and ends the task.
      // caught stays at 1 because the loop never reaches the try again.
      co_await sleep_for(1ms);
    }
  });
  // The abort lands in the first wait, which the body catches.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  h.abort();
  ASSERT_TRUE(h.wait_finished_for(10s));
  EXPECT_EQ(caught.load(), 1);
  EXPECT_EQ(log_text(), "");
}

TEST_F(TaskTest, AnAbortThatEndsARaceOfAwaitsIsAnAbortAndNoPanic) {
  // Awaitable operators report the abort of every branch together; caught
  // and looked at, and left to end the task, it is still an abort.
  std::atomic<bool> waiting{false};
  std::atomic<int> seen_as_abort{0};
  TaskHandle h = spawn_task(rt_.executor(), "racer", [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    try {
      waiting = true;
      // The abort reaches both sleeps at once. The operator rethrows it as one exception, which
      // is_abort must still recognise.
      co_await (sleep_for(1h) || sleep_for(1h));
    } catch (const std::exception& e) {
      if (is_abort(e)) ++seen_as_abort;
      // Rethrowing lets the abort end the task. The empty log then shows it was still handled as
      // an abort, not as a panic.
      throw;
    }
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  h.abort();
  ASSERT_TRUE(h.wait_finished_for(10s));
  EXPECT_EQ(seen_as_abort.load(), 1);
  EXPECT_EQ(log_text(), "");
}

TEST_F(TaskTest, StoppedReturnsOnceTheTasksSocketIsClosed) {
  auto port = std::make_shared<std::atomic<unsigned short>>(0);
  Sentinel s;
  auto destroyed = s.destroyed;
  TaskHandle listener = spawn_task(rt_.executor(), "listener", [port, s = std::move(s)]() -> asio::awaitable<void> {
    // Port 0 lets the OS pick a free port, which is published through port for the test thread.
    asio::ip::tcp::acceptor acc(co_await asio::this_coro::executor,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    *port = acc.local_endpoint().port();
    // Accepts forever, so nothing in the body ever ends the task.
    for (;;) (void)co_await acc.async_accept(asio::use_awaitable);
  });
  ASSERT_TRUE(eventually([&] { return port->load() != 0; }));

  run([&]() -> asio::awaitable<void> {
    // stopped() ends a task that is still running and returns only once its frame is released, as
    // the sentinel check below shows.
    co_await listener.stopped();
    EXPECT_TRUE(destroyed->load());
    // The port is free again at once: a new listener can take it.
    asio::ip::tcp::acceptor again(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port->load());
    again.open(ep.protocol());
    // With reuse_address off, bind fails while the old acceptor still holds the port. A clean bind
    // proves that socket was closed.
    again.set_option(asio::socket_base::reuse_address(false));
    boost::system::error_code ec;
    again.bind(ep, ec);
    EXPECT_FALSE(ec) << ec.message();
  }());
  EXPECT_TRUE(listener.is_finished());
}

TEST_F(TaskTest, AFailingTaskLogsOnePanicLineAndTheRuntimeGoesOn) {
  TaskHandle bad = spawn_task(rt_.executor(), "bad", []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    // Thrown after one suspension, so the exception escapes a resumed frame and not the spawn_task
    // call.
    throw std::runtime_error("relay state broken");
  });
  ASSERT_TRUE(bad.wait_finished_for(10s));
  // Exactly one line: "panic: " followed by what().
  EXPECT_EQ(log_text(), "panic: relay state broken\n");

  TaskHandle aborted = spawn_task(rt_.executor(), "aborted", []() -> asio::awaitable<void> { co_await sleep_for(1h); });
  aborted.abort();
  ASSERT_TRUE(aborted.wait_finished_for(10s));

  auto ok = std::make_shared<std::atomic<bool>>(false);
  TaskHandle good = spawn_task(rt_.executor(), "good", [ok]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    *ok = true;
  });
  ASSERT_TRUE(good.wait_finished_for(10s));
  EXPECT_TRUE(ok->load());
  // The log is unchanged, so neither the aborted task nor the good one added anything. The runtime
  // also kept running tasks after the panic.
  EXPECT_EQ(log_text(), "panic: relay state broken\n");
}

TEST_F(TaskTest, ChildTaskOfATaskRunsBesideItsParent) {
  // A task spawned with its parent's executor gets a strand of its own: the
  // parent may wait (busily) for it without deadlocking.
  std::atomic<bool> child_ran{false};
  std::atomic<bool> seen{false};
  TaskHandle parent = spawn_task(rt_.executor(), "parent", [&]() -> asio::awaitable<void> {
    // The child is spawned on the same executor the parent is running on.
    spawn_task(co_await asio::this_coro::executor, "child", [&]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      child_ran = true;
    });
    // The 5s bound keeps a deadlock from hanging the run, and seen records whether the child got
    // to run.
    seen = eventually([&] { return child_ran.load(); }, 5s);
  });
  ASSERT_TRUE(parent.wait_finished_for(10s));
  EXPECT_TRUE(seen);
}

TEST_F(TaskTest, AbortsFromManyThreadsAtOnce) {
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(spawn_task(rt_.executor(), std::to_string(i), []() -> asio::awaitable<void> {
      // Wakes every millisecond, so aborts land both during a sleep and between sleeps.
      for (;;) co_await sleep_for(1ms);
    }));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each of the four threads aborts all 40 handles, so every task gets four racing aborts,
      // which must all be harmless.
      for (auto& h : tasks) h.abort();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& h : tasks) EXPECT_TRUE(h.wait_finished_for(10s));
  EXPECT_EQ(live_task_count(rt_.io_context()), 0u);
}

TEST_F(TaskTest, AWaiterThatIsAbortedStopsWaiting) {
  TaskHandle target = spawn_task(rt_.executor(), "target", []() -> asio::awaitable<void> { co_await sleep_for(1h); });
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  TaskHandle waiter = spawn_task(rt_.executor(), "waiter", [target, waiting]() -> asio::awaitable<void> {
    *waiting = true;
    // finished() waits for target without ending it. Aborting the waiter has to cancel this wait.
    co_await target.finished();
  });
  ASSERT_TRUE(eventually([&] { return waiting->load(); }));
  // A wait that ended by itself leaves no trace: the waiter is looked at a
  // moment after it began.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  waiter.abort();
  ASSERT_TRUE(waiter.wait_finished_for(10s));
  // Aborting the waiter leaves the task it was waiting on still running.
  EXPECT_FALSE(target.is_finished());
  // Here stopped() ends a target that is still running and returns after it has finished.
  run(target.stopped());
  EXPECT_TRUE(target.is_finished());
  run(target.stopped());  // already finished: returns at once
  // A default-constructed handle refers to no task, and stopped() on it returns at once.
  run(TaskHandle().stopped());
}

TEST_F(TaskTest, RunBlockingRunsOffTheRuntimeAndCarriesResultsAndErrors) {
  run([&]() -> asio::awaitable<void> {
    const int v = co_await run_blocking(rt_.blocking_pool(), [&] {
      // The callable runs on a pool thread, not on a thread of the io_context.
      EXPECT_FALSE(rt_.io_context().get_executor().running_in_this_thread());
      return 42;
    });
    EXPECT_EQ(v, 42);
    // After the await, the coroutine is back on the io_context.
    EXPECT_TRUE(rt_.io_context().get_executor().running_in_this_thread());
    // A callable returning void is awaited as well.
    co_await run_blocking(rt_.blocking_pool(), [] {});
    auto owned = std::make_shared<int>(7);
    auto read = [owned] { return *owned; };
    EXPECT_EQ(co_await run_blocking(rt_.blocking_pool(), std::move(read)), 7);
    // A use count of 1 shows the pool released the moved lambda's copy of owned before the
    // coroutine resumed.
    EXPECT_EQ(owned.use_count(), 1);
    bool thrown = false;
    try {
      co_await run_blocking(rt_.blocking_pool(), []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
  }());
}

TEST_F(TaskTest, AbortRequestsAStopOfTheBlockingCallAndEndsTheTaskAfterIt) {
  std::atomic<bool> in_call{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> after_call{false};
  TaskHandle h = spawn_task(rt_.executor(), "capture", [&]() -> asio::awaitable<void> {
    // A callable that takes a std::stop_token gets a stop request when the task is aborted.
    co_await run_blocking(rt_.blocking_pool(), [&](std::stop_token stop) {
      in_call = true;
      // A blocking call that looks at its stop token now and then.
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
    });
    // Whether this line runs is not checked. The test only requires the task to finish once the
    // call returns.
    after_call = true;
    co_await sleep_for(1h);
  });
  ASSERT_TRUE(eventually([&] { return in_call.load(); }));
  h.abort();
  ASSERT_TRUE(h.wait_finished_for(10s));
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(log_text(), "");
}

TEST(RuntimeTest, ShutdownEndsTasksStillRunningAndReleasesTheirFrames) {
  Sentinel s;
  auto destroyed = s.destroyed;
  {
    Runtime rt(2, 2);
    EXPECT_EQ(rt.worker_count(), 2u);
    // The handle is dropped, so only the runtime itself can end this task.
    spawn_task(rt.executor(), "left over", [s = std::move(s)]() -> asio::awaitable<void> { co_await sleep_for(1h); });
    // Waits until the task is really live before the runtime goes out of scope.
    ASSERT_TRUE(eventually([&] { return live_task_count(rt.io_context()) == 1; }));
  }
  // Leaving the scope destroyed rt, and that must have ended the sleeping task and released its
  // frame.
  EXPECT_TRUE(destroyed->load());
  Runtime by_default;
  // A default-built runtime has at least two workers.
  EXPECT_GE(by_default.worker_count(), 2u);
}

TEST(RuntimeTest, RunBlockingResumesTheCoroutineWithTheResultOrTheException) {
  // A bare io_context and a one-thread pool, with no Runtime, so run_blocking is tested on its
  // own.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // This thread runs io.run() below, so the coroutine runs here and the callables run on the pool
  // thread.
  const auto io_thread = std::this_thread::get_id();

  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        std::thread::id ran_on;
        // A result type without a default constructor.
        auto res = co_await run_blocking(pool, [&] {
          ran_on = std::this_thread::get_id();
          return Expected<std::unique_ptr<int>, std::string>(std::make_unique<int>(7));
        });
        EXPECT_NE(ran_on, io_thread);
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        EXPECT_EQ(**res, 7);
        co_await run_blocking(pool, [] {});
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      boost::asio::use_future);
  // Drives the coroutine on this thread until it completes, so fut.get() below has its value at
  // once.
  io.run();
  EXPECT_EQ(fut.get(), "boom");
  // Joins the pool thread before pool goes out of scope.
  pool.join();
}

}  // namespace
}  // namespace vantorelle
