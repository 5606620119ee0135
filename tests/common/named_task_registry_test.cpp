#include "common/named_task_registry.hpp"

#include "common/runtime.hpp"
#include "config/data_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"
#include "support/coroutine_sleep.hpp"
#include "support/eventually.hpp"

#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::eventually;
using testing::sleep_for;

// What happened to one offered body: whether it ever ran, and whether it has
// been destroyed (a body is a coroutine frame that owns its arguments).
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  std::function<void()> on_destroy;
};

class ProbeRef {
 public:
  explicit ProbeRef(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
  ProbeRef(ProbeRef&& o) noexcept : p_(std::move(o.p_)) {}
  ProbeRef(const ProbeRef&) = delete;
  ~ProbeRef() {
    if (!p_) return;
    if (p_->on_destroy) p_->on_destroy();
    p_->destroyed = true;
  }
  Probe& operator*() const { return *p_; }

 private:
  std::shared_ptr<Probe> p_;
};

asio::awaitable<void> long_body(ProbeRef p) {
  (*p).ran = true;
  co_await sleep_for(1h);  // runs until it is aborted
}

asio::awaitable<void> short_body(ProbeRef p) {
  (*p).ran = true;
  co_return;
}

asio::awaitable<void> failing_body(ProbeRef p) {
  (*p).ran = true;
  // Fails after a suspension, as a task failing at work does.
  co_await sleep_for(1ms);
  throw std::runtime_error("poll state broken");
}

// Cannot be interrupted for a while: its abort only lands once the blocking
// call returns, so it is still winding down until `release` is set.
asio::awaitable<void> stubborn_body(ProbeRef p, asio::thread_pool& pool, std::shared_ptr<std::atomic<bool>> release) {
  (*p).ran = true;
  auto hold = [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
  };
  co_await run_blocking(pool, std::move(hold));
  co_await sleep_for(1h);
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { rt_.shutdown(); }

  std::string log_text() const { return vantorelle::test::log_text(); }

  test::ScopedProgramData program_data_;
  Runtime rt_{2, 4};
};

std::string outcome(const Expected<void, NamedTaskError>& r) { return r ? "ok" : r.error().display(); }

TEST_F(RegistryTest, EdgeCases) {
  enum Kind {
    StartLong,      // expect: "ok" or the error's text
    StartShort,     // a body that returns at once
    StartFailing,   // a body that throws
    StartStubborn,  // a body that winds down only when released
    AwaitEnd,       // wait until the key's last started task has finished
    StillRunning,   // the key's last started task has not finished yet
    Stop,           // expect: "ok" or the error's text
    IsRunning,      // expect: "yes" or "no"
    StopAll,
  };
  struct Step {
    Kind kind;
    std::string key;
    std::string expect;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a task that ended: is_running removes it, then stop finds nothing",
       {{StartShort, "site-1", "ok"},
        {AwaitEnd, "site-1", ""},
        {IsRunning, "site-1", "no"},
        {Stop, "site-1", "session 'site-1' not found"}}},
      {"a task that ended: stop before any query succeeds",
       {{StartShort, "site-1", "ok"}, {AwaitEnd, "site-1", ""}, {Stop, "site-1", "ok"}}},
      {"a task that ended: start starts a new one",
       {{StartShort, "site-1", "ok"},
        {AwaitEnd, "site-1", ""},
        {StartLong, "site-1", "ok"},
        {IsRunning, "site-1", "yes"}}},
      {"a task that failed counts as ended",
       {{StartFailing, "peplink_poll", "ok"},
        {AwaitEnd, "peplink_poll", ""},
        {IsRunning, "peplink_poll", "no"},
        {StartLong, "peplink_poll", "ok"}}},
      {"right after stop is_running is false, while the task still winds down",
       {{StartStubborn, "slate", "ok"},
        {Stop, "slate", "ok"},
        {IsRunning, "slate", "no"},
        {StillRunning, "slate", ""},
        {StartLong, "slate", "ok"}}},
      {"a second start of a running key is refused",
       {{StartLong, "push_vmix-2:3", "ok"},
        {StartLong, "push_vmix-2:3", "session 'push_vmix-2:3' is already running"},
        {StartShort, "push_vmix-2:3", "session 'push_vmix-2:3' is already running"},
        {IsRunning, "push_vmix-2:3", "yes"}}},
      {"stop_all on an empty registry does nothing",
       {{StopAll, "", ""}, {IsRunning, "site-1", "no"}, {Stop, "site-1", "session 'site-1' not found"}}},
      {"stop_all aborts every task and empties the table",
       {{StartLong, "site-1", "ok"},
        {StartLong, "status_heartbeat", "ok"},
        {StopAll, "", ""},
        {IsRunning, "site-1", "no"},
        {Stop, "status_heartbeat", "session 'status_heartbeat' not found"},
        {AwaitEnd, "site-1", ""},
        {AwaitEnd, "status_heartbeat", ""},
        {StartLong, "site-1", "ok"}}},
      {"keys are exact",
       {{StartLong, "site-1", "ok"},
        {Stop, "site-2", "session 'site-2' not found"},
        {Stop, "SITE-1", "session 'SITE-1' not found"},
        {Stop, "site-1 ", "session 'site-1 ' not found"},
        {Stop, "site-", "session 'site-' not found"},
        {IsRunning, "Site-1", "no"},
        {IsRunning, "site-1", "yes"},
        {Stop, "site-1", "ok"},
        {Stop, "site-1", "session 'site-1' not found"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, TaskHandle> last;  // the last task started per key
    std::vector<TaskHandle> all;
    {
      NamedTaskRegistry reg(rt_.executor());
      for (const auto& s : c.steps) {
        SCOPED_TRACE(s.key);
        auto probe = std::make_shared<Probe>();
        Expected<void, NamedTaskError> r;
        switch (s.kind) {
          case StartLong:
            r = reg.start(s.key, long_body(ProbeRef(probe)));
            break;
          case StartShort:
            r = reg.start(s.key, short_body(ProbeRef(probe)));
            break;
          case StartFailing:
            r = reg.start(s.key, failing_body(ProbeRef(probe)));
            break;
          case StartStubborn:
            r = reg.start(s.key, stubborn_body(ProbeRef(probe), rt_.blocking_pool(), release));
            if (r) {
              ASSERT_TRUE(eventually([&] { return probe->ran.load(); }));
            }
            break;
          case AwaitEnd:
            EXPECT_TRUE(last[s.key].wait_finished_for(10s));
            continue;
          case StillRunning:
            EXPECT_FALSE(last[s.key].is_finished());
            continue;
          case Stop:
            EXPECT_EQ(outcome(reg.stop(s.key)), s.expect);
            continue;
          case IsRunning:
            EXPECT_EQ(reg.is_running(s.key) ? "yes" : "no", s.expect);
            continue;
          case StopAll:
            reg.stop_all();
            continue;
        }
        EXPECT_EQ(outcome(r), s.expect);
        if (r) {
          last[s.key] = reg.handle(s.key);
          all.push_back(last[s.key]);
        } else {
          // A refused body is destroyed at once, never having run.
          EXPECT_TRUE(probe->destroyed.load());
          EXPECT_FALSE(probe->ran.load());
        }
      }
    }
    // The registry's last copy went away: everything it held is aborted.
    *release = true;
    for (auto& h : all) EXPECT_TRUE(h.wait_finished_for(10s));
  }
  EXPECT_EQ(log_text(), "panic: poll state broken\n");
}

TEST_F(RegistryTest, OfTwoThreadsStartingOneKeyExactlyOneWins) {
  NamedTaskRegistry reg(rt_.executor());
  for (int round = 0; round < 50; ++round) {
    std::barrier sync(2);
    std::shared_ptr<Probe> probes[2] = {std::make_shared<Probe>(), std::make_shared<Probe>()};
    std::string results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        sync.arrive_and_wait();
        results[i] = outcome(reg.start("site-7", long_body(ProbeRef(probes[i]))));
      });
    }
    for (auto& t : threads) t.join();
    const int winner = results[0] == "ok" ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_EQ(results[winner], "ok");
    ASSERT_EQ(results[loser], "session 'site-7' is already running");
    EXPECT_TRUE(eventually([&] { return probes[winner]->ran.load(); }));
    EXPECT_TRUE(probes[loser]->destroyed.load());
    EXPECT_FALSE(probes[loser]->ran.load());
    TaskHandle h = reg.handle("site-7");
    ASSERT_TRUE(reg.stop("site-7"));
    ASSERT_TRUE(h.wait_finished_for(10s));
  }
}

TEST_F(RegistryTest, RefusedBodyIsDestroyedAfterTheLockIsReleased) {
  NamedTaskRegistry reg(rt_.executor());
  ASSERT_TRUE(reg.start("slate", long_body(ProbeRef(std::make_shared<Probe>()))));

  // The refused body's clean-up uses the registry, as a body owning a
  // resource that reports back might; under the lock it would block.
  auto probe = std::make_shared<Probe>();
  std::future<bool> other;
  std::atomic<bool> blocked{false};
  probe->on_destroy = [&] {
    other = std::async(std::launch::async, [reg]() mutable { return reg.is_running("slate"); });
    if (other.wait_for(5s) != std::future_status::ready) blocked = true;
  };
  EXPECT_EQ(outcome(reg.start("slate", long_body(ProbeRef(probe)))), "session 'slate' is already running");
  EXPECT_TRUE(probe->destroyed.load());
  EXPECT_FALSE(blocked.load());
  EXPECT_TRUE(other.get());
}

TEST_F(RegistryTest, StartTakesACallableThatOnlyRunsWhenTheTaskStarts) {
  NamedTaskRegistry reg(rt_.executor());
  std::atomic<int> calls{0};
  auto make = [&calls]() -> asio::awaitable<void> {
    ++calls;
    co_await sleep_for(1h);
  };
  ASSERT_TRUE(reg.start("return_multiplexer", make));
  EXPECT_EQ(outcome(reg.start("return_multiplexer", make)), "session 'return_multiplexer' is already running");
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // A second call leaves no trace until it happens: looked at a moment later.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
}

// A listener that takes a while to let go of its port once aborted.
asio::awaitable<void> listener_body(std::shared_ptr<std::atomic<unsigned short>> port, unsigned short wanted,
                                    std::shared_ptr<std::atomic<bool>> bound) {
  asio::ip::tcp::acceptor acc(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(false));
  acc.bind(ep);
  acc.listen();
  struct SlowToLetGo {
    ~SlowToLetGo() { std::this_thread::sleep_for(200ms); }
  } slow;  // destroyed before the acceptor
  *port = acc.local_endpoint().port();
  *bound = true;
  for (;;) (void)co_await acc.async_accept(asio::use_awaitable);
}

TEST_F(RegistryTest, AwaitingTheEndOfATakenTaskLetsAStartTakeThePortOfItsPredecessor) {
  NamedTaskRegistry reg(rt_.executor());
  auto port = std::make_shared<std::atomic<unsigned short>>(0);
  auto first_bound = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(reg.start("site-3", listener_body(port, 0, first_bound)));
  ASSERT_TRUE(eventually([&] { return first_bound->load(); }));

  auto second_bound = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      rt_.executor(),
      [&]() -> asio::awaitable<void> {
        auto taken = reg.take("site-3");
        EXPECT_TRUE(taken.has_value());
        if (taken) co_await taken->finished();
        EXPECT_FALSE(reg.is_running("site-3"));
        EXPECT_TRUE(reg.start("site-3", listener_body(port, port->load(), second_bound)));
        EXPECT_FALSE(reg.take("no-such-key").has_value());
      },
      asio::use_future)
      .get();
  EXPECT_TRUE(eventually([&] { return second_bound->load() || reg.handle("site-3").is_finished(); }));
  EXPECT_TRUE(second_bound->load());
  EXPECT_EQ(log_text(), "");
}

// a restart (and a start right after a stop) used to start the new
// task while the old one still wound down. Now the new body runs only once
// every predecessor under the key has ended, while the key is taken at once.
TEST_F(RegistryTest, RestartTakesTheKeyAtOnceButRunsTheBodyOnlyOnceTheOldTaskHasEnded) {
  enum class How { Restart, StopThenStart };
  for (const How how : {How::Restart, How::StopThenStart}) {
    SCOPED_TRACE(how == How::Restart ? "restart" : "stop, then start");
    NamedTaskRegistry reg(rt_.executor());
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto old_probe = std::make_shared<Probe>();
    ASSERT_TRUE(reg.start("slate", stubborn_body(ProbeRef(old_probe), rt_.blocking_pool(), release)));
    ASSERT_TRUE(eventually([&] { return old_probe->ran.load(); }));
    const TaskHandle old_task = reg.handle("slate");

    // The new body records whether the old one was gone when it began.
    auto new_probe = std::make_shared<Probe>();
    auto old_gone_at_start = std::make_shared<std::atomic<bool>>(false);
    auto body = [p = ProbeRef(new_probe), old_probe, old_gone_at_start]() -> asio::awaitable<void> {
      *old_gone_at_start = old_probe->destroyed.load();
      (*p).ran = true;
      co_await sleep_for(1h);
    };
    if (how == How::Restart) {
      reg.restart("slate", std::move(body));
    } else {
      ASSERT_EQ(outcome(reg.stop("slate")), "ok");
      ASSERT_EQ(outcome(reg.start("slate", std::move(body))), "ok");
    }
    EXPECT_TRUE(reg.is_running("slate"));
    // A concurrent start finds the key taken.
    EXPECT_EQ(outcome(reg.start("slate", long_body(ProbeRef(std::make_shared<Probe>())))),
              "session 'slate' is already running");
    // While the old task hangs on, nothing marks the new body's waiting: it
    // is looked at a while later, still not begun.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(old_task.is_finished());
    EXPECT_FALSE(new_probe->ran.load()) << "two slate encoders would now share the group";

    *release = true;
    ASSERT_TRUE(eventually([&] { return new_probe->ran.load(); }));
    EXPECT_TRUE(old_task.is_finished());
    EXPECT_TRUE(old_gone_at_start->load());
    EXPECT_TRUE(reg.is_running("slate"));
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(RegistryTest, RestartsInARowRunOnlyTheLastBodyAfterEveryPredecessorHasEnded) {
  NamedTaskRegistry reg(rt_.executor());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_shared<Probe>();
  ASSERT_TRUE(reg.start("site-4", stubborn_body(ProbeRef(first), rt_.blocking_pool(), release)));
  ASSERT_TRUE(eventually([&] { return first->ran.load(); }));
  auto second = std::make_shared<Probe>();
  auto third = std::make_shared<Probe>();
  reg.restart("site-4", long_body(ProbeRef(second)));
  reg.restart("site-4", long_body(ProbeRef(third)));
  // The second was replaced before it could begin: it is gone, never having
  // run, yet the third still waits for the first.
  ASSERT_TRUE(eventually([&] { return second->destroyed.load(); }));
  // Nothing marks a body that waits: they are looked at a while later.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second->ran.load());
  EXPECT_FALSE(third->ran.load());
  *release = true;
  ASSERT_TRUE(eventually([&] { return third->ran.load(); }));
  EXPECT_TRUE(first->destroyed.load());
  EXPECT_EQ(log_text(), "");
}

// a restart stopped before its body began ended at once, while the task
// it replaced still wound down: whoever awaited the taken task (a delete, a
// stop route) went on with the old listener still on its port.
TEST_F(RegistryTest, TakeAwaitsEveryTaskOfTheKeyStillWindingDown) {
  NamedTaskRegistry reg(rt_.executor());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_shared<Probe>();
  ASSERT_TRUE(reg.start("site-7", stubborn_body(ProbeRef(first), rt_.blocking_pool(), release)));
  ASSERT_TRUE(eventually([&] { return first->ran.load(); }));
  auto second = std::make_shared<Probe>();
  reg.restart("site-7", long_body(ProbeRef(second)));
  auto taken = reg.take("site-7");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(reg.is_running("site-7"));
  // Nothing marks the first's winding down: looked at a while later, the
  // end handed back has not come.
  EXPECT_FALSE(taken->wait_finished_for(100ms));
  *release = true;
  ASSERT_TRUE(taken->wait_finished_for(10s));
  EXPECT_TRUE(first->destroyed.load());
  EXPECT_TRUE(second->destroyed.load());
  EXPECT_FALSE(second->ran.load());
  EXPECT_EQ(log_text(), "");
}

// Two listeners never race for one port: the old one takes 200 ms to let go
// of it, and the new one, started at once, binds it all the same.
TEST_F(RegistryTest, ARestartedOrStoppedAndStartedListenerTakesThePortOfItsPredecessor) {
  NamedTaskRegistry reg(rt_.executor());
  auto port = std::make_shared<std::atomic<unsigned short>>(0);
  auto bound = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(reg.start("site-5", listener_body(port, 0, bound)));
  ASSERT_TRUE(eventually([&] { return bound->load(); }));

  auto restarted = std::make_shared<std::atomic<bool>>(false);
  reg.restart("site-5", listener_body(port, port->load(), restarted));
  ASSERT_TRUE(eventually([&] { return restarted->load() || reg.handle("site-5").is_finished(); }));
  EXPECT_TRUE(restarted->load());

  auto started = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(outcome(reg.stop("site-5")), "ok");
  ASSERT_EQ(outcome(reg.start("site-5", listener_body(port, port->load(), started))), "ok");
  ASSERT_TRUE(eventually([&] { return started->load() || reg.handle("site-5").is_finished(); }));
  EXPECT_TRUE(started->load());
  EXPECT_EQ(log_text(), "") << "a listener failed to bind its predecessor's port";
}

TEST_F(RegistryTest, TakeHandsBackTheStoppedTaskToAwait) {
  NamedTaskRegistry reg(rt_.executor());
  EXPECT_EQ(reg.take("site-6").error().display(), "session 'site-6' not found");
  ASSERT_TRUE(reg.start("site-6", long_body(ProbeRef(std::make_shared<Probe>()))));
  auto taken = reg.take("site-6");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(reg.is_running("site-6"));
  EXPECT_TRUE(taken->wait_finished_for(10s));
}

TEST_F(RegistryTest, TheLastCopyGoingAwayAbortsEveryTask) {
  std::vector<TaskHandle> handles;
  {
    NamedTaskRegistry reg(rt_.executor());
    ASSERT_TRUE(reg.start("site-1", long_body(ProbeRef(std::make_shared<Probe>()))));
    handles.push_back(reg.handle("site-1"));
    {
      NamedTaskRegistry copy = reg;
      ASSERT_TRUE(copy.start("output_vmix-1", long_body(ProbeRef(std::make_shared<Probe>()))));
      handles.push_back(copy.handle("output_vmix-1"));
      EXPECT_TRUE(reg.is_running("output_vmix-1"));  // copies share one table
    }
    // An abort would land at once; looked at a moment later, none has.
    std::this_thread::sleep_for(20ms);
    for (auto& h : handles) EXPECT_FALSE(h.is_finished());  // one copy is still alive
  }
  for (auto& h : handles) EXPECT_TRUE(h.wait_finished_for(10s));
  { NamedTaskRegistry empty(rt_.executor()); }  // nothing to stop
}

}  // namespace
}  // namespace vantorelle
