/*
 * Tests a ProcessManager that keeps at most one child process under each name, so a second spawn
 * under that name is refused until the first is stopped or seen to have exited. Each test compares
 * results through outcome, which turns success into "ok" and failure into its display text. The
 * helpers tell a reaped process (gone) from one that exited but has not been waited on
 * (exited_unreaped). Together the tests check that stop kills and reaps before returning, that any
 * later operation reaps a child that exited by itself, that a failed spawn reports its whole
 * command line, and that stop_all or the destruction of the last copy ends every child.
 */
#include "common/process_manager.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// No such process any more, not even a zombie waiting to be reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// An unreaped child that has exited.
bool exited_unreaped(pid_t pid) {
  // The state letter follows the command name in parentheses, and that name may itself hold spaces
  // or ')', so the last ')' is searched for. For "1234 (sh) Z 1 ..." the ')' is at index 8 and
  // index 10 holds 'Z'. If the file cannot be read, the text is empty and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string outcome(const Expected<void, ProcessError>& r) { return r ? "ok" : r.error().display(); }

// The children sleep 30 seconds, long enough to stay running for a whole test unless they are
// stopped.
const std::vector<std::string> kSleep{"30"};

TEST(ProcessManagerTest, ANameHoldsOneRunningChildUntilItIsStopped) {
  ProcessManager pm;
  ASSERT_EQ(outcome(pm.spawn("thumb-site-1", "sleep", kSleep)), "ok");
  const pid_t first = *pm.pid("thumb-site-1");
  EXPECT_EQ(pm.command_line("thumb-site-1"), "sleep 30");

  // Refusal depends only on the name: other arguments or another path to the same program change
  // nothing.
  EXPECT_EQ(outcome(pm.spawn("thumb-site-1", "sleep", {"60"})), "process 'thumb-site-1' is already running");
  EXPECT_EQ(outcome(pm.spawn("thumb-site-1", "/bin/sleep", kSleep)), "process 'thumb-site-1' is already running");
  EXPECT_EQ(pm.pid("thumb-site-1"), first);  // nothing new was started
  EXPECT_TRUE(pm.is_running("thumb-site-1"));
  EXPECT_FALSE(pm.is_running("thumb-site-2"));
  EXPECT_FALSE(pm.is_running("THUMB-site-1"));

  ASSERT_EQ(outcome(pm.stop("thumb-site-1")), "ok");
  // kill(pid, 0) fails with ESRCH only once the child has been reaped, so a zombie left behind by
  // stop would fail this check.
  EXPECT_TRUE(gone(first));  // killed and reaped before stop returned
  EXPECT_FALSE(pm.is_running("thumb-site-1"));
  EXPECT_EQ(outcome(pm.stop("thumb-site-1")), "process 'thumb-site-1' not found");

  ASSERT_EQ(outcome(pm.spawn("thumb-site-1", "sleep", kSleep)), "ok");  // the name is free again
  EXPECT_NE(pm.pid("thumb-site-1"), first);
}

TEST(ProcessManagerTest, ChildrenThatExitedByThemselves) {
  struct Case {
    const char* what;
    // After the child has exited: the operation and what it must answer.
    std::function<std::string(ProcessManager&)> act;
    const char* expect;
    // Whether the name is still listed afterwards.
    bool listed_after;
  } cases[] = {
      {"is_running answers false and removes the entry",
       [](ProcessManager& pm) { return std::string(pm.is_running("thumb-vmix-1") ? "yes" : "no"); }, "no", false},
      {"stop of the exited child succeeds", [](ProcessManager& pm) { return outcome(pm.stop("thumb-vmix-1")); }, "ok",
       false},
      {"spawn starts a new child under the name",
       [](ProcessManager& pm) { return outcome(pm.spawn("thumb-vmix-1", "sleep", kSleep)); }, "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessManager pm;
    // The shell exits at once with status 1, and the wait below makes each case start with a
    // zombie that nothing has reaped yet.
    ASSERT_EQ(outcome(pm.spawn("thumb-vmix-1", "/bin/sh", {"-c", "exit 1"})), "ok");
    const pid_t pid = *pm.pid("thumb-vmix-1");
    ASSERT_TRUE(eventually([&] { return exited_unreaped(pid); }));
    EXPECT_EQ(c.act(pm), c.expect);
    EXPECT_TRUE(gone(pid));  // whatever the operation, the exited child got reaped
    EXPECT_EQ(pm.pid("thumb-vmix-1").has_value(), c.listed_after);
    if (c.listed_after) {
      EXPECT_NE(pm.pid("thumb-vmix-1"), pid);
    } else {
      // Once the entry is gone, a second stop reports the name as unknown.
      EXPECT_EQ(outcome(pm.stop("thumb-vmix-1")), "process 'thumb-vmix-1' not found");
    }
  }
}

TEST(ProcessManagerTest, AProgramThatCannotStartIsReportedWithItsWholeCommandLine) {
  ProcessManager pm;
  // The message joins the program and its arguments with spaces. With no arguments the quoted
  // command keeps a trailing space after the program name, as the next expectation shows.
  EXPECT_EQ(outcome(pm.spawn("thumb-site-4", "/opt/nowhere/vantorelle-transports",
                             {"-y", "-loglevel", "error", "-i", "udp://239.192.100.4:15004"})),
            "failed to spawn '/opt/nowhere/vantorelle-transports -y -loglevel error -i udp://239.192.100.4:15004': "
            "No such file or directory");
  EXPECT_EQ(outcome(pm.spawn("thumb-site-4", "vantorelle-no-such-program", {})),
            "failed to spawn 'vantorelle-no-such-program ': No such file or directory");
  EXPECT_FALSE(pm.pid("thumb-site-4").has_value());
  EXPECT_EQ(outcome(pm.stop("thumb-site-4")), "process 'thumb-site-4' not found");

  // A failed start leaves the previous, exited child of the name listed.
  ASSERT_EQ(outcome(pm.spawn("thumb-site-5", "/bin/sh", {"-c", "exit 0"})), "ok");
  const pid_t pid = *pm.pid("thumb-site-5");
  ASSERT_TRUE(eventually([&] { return exited_unreaped(pid); }));
  // The spawn is refused, not because the name is taken, but because the program does not exist,
  // and the old zombie's pid and command line stay listed.
  EXPECT_NE(outcome(pm.spawn("thumb-site-5", "/opt/nowhere/ffmpeg", {})), "ok");
  EXPECT_EQ(pm.pid("thumb-site-5"), pid);
  EXPECT_EQ(pm.command_line("thumb-site-5"), "/bin/sh -c exit 0");
}

TEST(ProcessManagerTest, StopAllAndTheLastCopyEndEveryChild) {
  ProcessManager pm;
  pm.stop_all();  // nothing to do

  ASSERT_TRUE(pm.spawn("thumb-site-1", "sleep", kSleep));
  ASSERT_TRUE(pm.spawn("thumb-site-2", "sleep", kSleep));
  const pid_t a = *pm.pid("thumb-site-1");
  const pid_t b = *pm.pid("thumb-site-2");
  pm.stop_all();
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(b));
  EXPECT_FALSE(pm.is_running("thumb-site-1"));
  EXPECT_EQ(outcome(pm.stop("thumb-site-2")), "process 'thumb-site-2' not found");

  pid_t c = -1;
  pid_t d = -1;
  {
    ProcessManager first;
    {
      // The copy shares its table with first, so its child outlives the copy and ends only when
      // first, the last copy, is destroyed.
      ProcessManager copy = first;
      ASSERT_TRUE(copy.spawn("thumb-return_site-1", "sleep", kSleep));
      c = *first.pid("thumb-return_site-1");  // copies share one table
    }
    EXPECT_FALSE(gone(c));  // one copy is still alive
    ASSERT_TRUE(first.spawn("thumb-vmix-2", "sleep", kSleep));
    d = *first.pid("thumb-vmix-2");
  }
  EXPECT_TRUE(gone(c));
  EXPECT_TRUE(gone(d));
}

TEST(ProcessManagerTest, ConcurrentSpawnsOfOneNameStartOneChild) {
  ProcessManager pm;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Four threads race to spawn under one name each round, and exactly one may succeed. The
      // stop below frees the name for the next round.
      threads.emplace_back([&] {
        if (pm.spawn("thumb-site-9", "sleep", kSleep)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    ASSERT_TRUE(pm.stop("thumb-site-9"));
  }
}

}  // namespace
}  // namespace vantorelle
