#include "common/keyed_mutex.hpp"

#include "common/runtime.hpp"
#include "common/task.hpp"

#include <gtest/gtest.h>

#include "support/coroutine_sleep.hpp"
#include "support/eventually.hpp"
#include "support/scoped_program_data.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::eventually;
using testing::sleep_for;

class KeyedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override { rt_.shutdown(); }

  test::ScopedProgramData program_data_;
  Runtime rt_{4, 2};
};

// Tasks that each hold the key across suspensions, many at once on several
// threads: never two inside, and every one gets its turn.
TEST_F(KeyedMutexTest, OneHolderOfAKeyAtATimeWhileOtherKeysGoOn) {
  KeyedMutex turns;
  struct Count {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
  };
  auto vmix = std::make_shared<Count>();
  auto site = std::make_shared<Count>();
  constexpr int kEach = 24;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool first = i % 2 == 0;
    auto count = first ? vmix : site;
    tasks.push_back(spawn_task(rt_.executor(), "holder", [turns, count, key = first ? "vmix-1" : "site-1"]() mutable
                                                              -> asio::awaitable<void> {
      auto guard = co_await turns.lock(key);
      const int now = ++count->inside;
      int most = count->most.load();
      while (now > most && !count->most.compare_exchange_weak(most, now)) {
      }
      // Holds the turn across a suspension, so that a second holder of the
      // key, were the lock to let one in, would be counted inside with it.
      co_await sleep_for(1ms);
      --count->inside;
      ++count->done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return vmix->done == kEach && site->done == kEach; }, 30s));
  EXPECT_EQ(vmix->most.load(), 1);
  EXPECT_EQ(site->most.load(), 1);

  // A key held for good holds up nobody else.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto holder = spawn_task(rt_.executor(), "holder", [turns, held]() mutable -> asio::awaitable<void> {
    auto guard = co_await turns.lock("vmix-2");
    *held = true;
    co_await sleep_for(1h);  // holds the key until aborted
  });
  ASSERT_TRUE(eventually([&] { return held->load(); }));
  auto other = std::make_shared<std::atomic<bool>>(false);
  spawn_task(rt_.executor(), "other", [turns, other]() mutable -> asio::awaitable<void> {
    auto guard = co_await turns.lock("vmix-3");
    *other = true;
  });
  EXPECT_TRUE(eventually([&] { return other->load(); }));
  holder.abort();
}

// An aborted waiter leaves the line and an aborted holder lets go: the key
// goes on to the next in line either way.
TEST_F(KeyedMutexTest, AnAbortedHolderOrWaiterPassesTheKeyOn) {
  KeyedMutex turns;
  struct Turn {
    std::atomic<bool> asked{false};
    std::atomic<bool> got{false};
  };
  // Once `asked` is seen, the task is in line: an abort runs on the task's
  // strand, so only after the lock has queued it and suspended.
  auto take = [&](std::shared_ptr<Turn> turn) {
    TaskHandle task = spawn_task(rt_.executor(), "turn", [turns, turn]() mutable -> asio::awaitable<void> {
      turn->asked = true;
      auto guard = co_await turns.lock("site-2");
      turn->got = true;
      co_await sleep_for(1h);  // holds the key until aborted
    });
    EXPECT_TRUE(eventually([&] { return turn->asked.load(); }));
    return task;
  };
  auto first = std::make_shared<Turn>();
  auto second = std::make_shared<Turn>();
  auto third = std::make_shared<Turn>();
  const TaskHandle first_task = take(first);
  ASSERT_TRUE(eventually([&] { return first->got.load(); }));
  const TaskHandle second_task = take(second);
  const TaskHandle third_task = take(third);

  second_task.abort();
  ASSERT_TRUE(second_task.wait_finished_for(10s));
  first_task.abort();
  EXPECT_TRUE(eventually([&] { return third->got.load(); }));
  EXPECT_FALSE(second->got.load());
  third_task.abort();
  ASSERT_TRUE(third_task.wait_finished_for(10s));

  // The key is free again.
  auto fourth = std::make_shared<Turn>();
  const TaskHandle fourth_task = take(fourth);
  EXPECT_TRUE(eventually([&] { return fourth->got.load(); }));
  fourth_task.abort();
  EXPECT_EQ(test::log_text(), "");
}

}  // namespace
}  // namespace vantorelle
