#include "common/child_process.hpp"

#include "common/runtime.hpp"
#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/process_groups.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

namespace vantorelle {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;
using testing::proc_state_and_group;
using testing::running_in_group;

// True once no process of that pid exists any more, not even a zombie
// (kill(pid, 0) still succeeds on a zombie).
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string proc_status_field(pid_t pid, const std::string& field) {
  std::istringstream in(read_or_empty("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

// The spawn returns once the child has begun its exec; its new argument and
// environment areas show in /proc a moment later.
std::string settled_cmdline(pid_t pid) {
  const fs::path p = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string text;
  eventually([&] { return !(text = read_or_empty(p)).empty(); });
  return text;
}

TEST(ChildProcessTest, ChildHoldsOnlyNullStandardStreamsAndInheritsTheRest) {
  // Descriptors this process leaves open without close-on-exec, as a
  // careless library would: none of them may reach the child.
  const int stray_file = ::open("/dev/zero", O_RDONLY);
  const int stray_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stray_file, 0);
  ASSERT_GE(stray_socket, 0);
  ::setenv("VANTORELLE_CHILD_TEST", "inherited value", 1);
  ignore_sigpipe();

  auto child = ChildProcess::spawn("sleep", {"30"});  // a bare name is looked up on PATH
  ::close(stray_file);
  ::close(stray_socket);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  const fs::path proc = "/proc/" + std::to_string(pid);
  ASSERT_EQ(settled_cmdline(pid), std::string("sleep") + '\0' + "30" + '\0');

  // While the dynamic loader and the program start up they open files of
  // their own for a moment; a descriptor leaked into the child stays for
  // good, so the listing must settle on the three standard streams.
  const auto listing = [&] {
    std::string names;
    std::error_code ec;
    std::vector<std::string> fds;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      fds.push_back(it->path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    for (const auto& f : fds) names += f + " ";
    return names;
  };
  EXPECT_TRUE(eventually([&] { return listing() == "0 1 2 "; })) << listing();
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;

  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::current_path());
  EXPECT_NE(read_or_empty(proc / "environ").find(std::string("VANTORELLE_CHILD_TEST=inherited value") + '\0'),
            std::string::npos);
  // This process ignores SIGPIPE; the child must not inherit that. (glibc's
  // spawn leaves its own two internal real-time signals ignored, so only the
  // standard signals 1 to 31 are looked at.)
  const auto standard = [](const std::string& hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffULL; };
  EXPECT_EQ(standard(proc_status_field(pid, "SigIgn")), 0u);
  EXPECT_EQ(standard(proc_status_field(pid, "SigBlk")), 0u);
}

TEST(ChildProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const std::vector<std::string> args{"-c", "sleep 30; exit 0", "two words", "$HOME;'quoted'", ""};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string expected = std::string("/bin/sh") + '\0';
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(settled_cmdline(child->pid()), expected);
}

TEST(ChildProcessTest, AGivenEnvironmentReplacesTheInheritedOneWhole) {
  ::setenv("VANTORELLE_CHILD_TEST", "inherited value", 1);
  auto child = ChildProcess::spawn("sleep", {"30"},
                                   SpawnOptions{.environment = std::vector<std::string>{"ONLY=this one", "EMPTY="}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  ASSERT_EQ(settled_cmdline(pid), std::string("sleep") + '\0' + "30" + '\0');
  EXPECT_EQ(read_or_empty("/proc/" + std::to_string(pid) + "/environ"),
            std::string("ONLY=this one") + '\0' + "EMPTY=" + '\0');

  // An empty list is an empty environment, not the inherited one.
  auto bare = ChildProcess::spawn("sleep", {"30"}, SpawnOptions{.environment = std::vector<std::string>{}});
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  settled_cmdline(bare->pid());
  EXPECT_EQ(read_or_empty("/proc/" + std::to_string(bare->pid()) + "/environ"), "");
}

TEST(ChildProcessTest, StartFailuresCarryTheSystemsText) {
  const fs::path not_executable = fs::temp_directory_path() / ("vantorelle-noexec-" + std::to_string(::getpid()));
  std::ofstream(not_executable) << "data";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    int errno_value;
    const char* text;
  } cases[] = {
      {"/nonexistent/dir/ffmpeg", ENOENT, "No such file or directory"},
      {"vantorelle-no-such-program-on-path", ENOENT, "No such file or directory"},
      // Even root cannot run a file without any execute bit.
      {not_executable.string(), EACCES, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(c.program, {"-i", "x"});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().value(), c.errno_value) << c.program;
    EXPECT_EQ(child.error().message(), c.text) << c.program;
  }
  fs::remove(not_executable);
}

TEST(ChildProcessTest, TryWaitReportsExitOnceAndKeepsTheStatus) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "read x; exit 3"});  // stdin is /dev/null: read ends at once
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
  auto first = child->try_wait();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->exited());
  EXPECT_EQ((*first)->code(), 3);
  EXPECT_TRUE(gone(pid));  // reaped by the query
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->code(), 3);
  EXPECT_TRUE(child->kill().has_value());  // exited: nothing to kill, no signal to a reused pid

  auto running = ChildProcess::spawn("sleep", {"30"});
  ASSERT_TRUE(running.has_value());
  auto state = running->try_wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->has_value());
  ASSERT_TRUE(running->kill().has_value());
  auto killed = running->wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal(), SIGKILL);
  EXPECT_FALSE(killed->success());
}

TEST(ChildProcessTest, DroppingAChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_FALSE(gone(pid));
  }
  EXPECT_TRUE(gone(pid));  // neither running nor a zombie

  // Assigning over a held child ends the old one the same way.
  auto first = ChildProcess::spawn("sleep", {"30"});
  auto second = ChildProcess::spawn("sleep", {"30"});
  ASSERT_TRUE(first.has_value() && second.has_value());
  const pid_t old_pid = first->pid();
  const pid_t new_pid = second->pid();
  ChildProcess held = std::move(*first);
  held = std::move(*second);
  EXPECT_TRUE(gone(old_pid));
  EXPECT_EQ(held.pid(), new_pid);
  EXPECT_FALSE(gone(new_pid));
}

// A child runs at the priority it is started with; the thread that starts
// it keeps its own.
TEST(ChildProcessTest, AChildRunsAtTheCpuPriorityItIsStartedWith) {
  const int own = ::sched_getscheduler(0);
  ASSERT_NE(own, SCHED_IDLE);
  struct Case {
    CpuPriority priority;
    int policy;
  } cases[] = {{CpuPriority::normal, own}, {CpuPriority::idle, SCHED_IDLE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    auto child = ChildProcess::spawn("sleep", {"30"}, SpawnOptions{.cpu_priority = c.priority});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(::sched_getscheduler(child->pid()), c.policy);
    EXPECT_EQ(::sched_getscheduler(0), own);
  }
}

// On a busy machine a child at the idle class waits long for the
// processor; until it has closed its copies of this process's descriptors,
// a port this process closes meanwhile stays taken (a deleted site's, for
// the site added next). So it drops to that class only once they are
// closed. Here the child is held at its change of class, where this test
// looks at what it holds: a seccomp filter on the starting thread (which
// the child inherits) hands that one call to the test.
TEST(ChildProcessTest, AChildHoldsNoneOfThisProcesssSocketsOnceItDropsToTheIdleClass) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no seccomp architecture for this machine here";
  constexpr std::uint32_t kArch = 0;
#endif
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);  // as Asio opens them: no close-on-exec
  ASSERT_GE(socket, 0);
  std::atomic<int> listener{-1};  // -2: seccomp cannot hand calls over here
  std::optional<ChildProcess> child;
  std::error_code spawn_error;
  std::thread starter([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Both for this thread only (no TSYNC), which ends after the start.
    const long fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                        ? -1
                        : ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    listener = fd < 0 ? -2 : static_cast<int>(fd);
    if (fd < 0) return;
    auto started = ChildProcess::spawn("sleep", {"30"}, SpawnOptions{.cpu_priority = CpuPriority::idle});
    if (started) {
      child.emplace(std::move(*started));
    } else {
      spawn_error = started.error();
    }
  });
  ASSERT_TRUE(eventually([&] { return listener.load() != -1; }));
  if (listener < 0) {
    starter.join();
    ::close(socket);
    GTEST_SKIP() << "seccomp cannot hand a call over to this process here";
  }
  // The child runs at normal priority up to the held call.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the child never changed its class";
  seccomp_notif call{};
  ASSERT_EQ(::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call), 0) << std::strerror(errno);
  std::vector<std::string> sockets;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(call.pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = fs::read_symlink(it->path(), ec).string();
    if (target.starts_with("socket:")) sockets.push_back(it->path().filename().string() + " -> " + target);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(sockets, std::vector<std::string>{});
  seccomp_notif_resp go_on{};
  go_on.id = call.id;
  go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  EXPECT_EQ(::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on), 0) << std::strerror(errno);
  starter.join();
  ::close(listener);
  ::close(socket);
  ASSERT_TRUE(child.has_value()) << spawn_error.message();
  EXPECT_EQ(::sched_getscheduler(child->pid()), SCHED_IDLE);
}

// The parent pid /proc shows for a process, or -1 once it is gone.
pid_t proc_parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  char state = '?';
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

TEST(ChildProcessTest, AChildDiesWithAStarterKilledOutrightUnlessItIsMeantToOutliveIt) {
  struct Case {
    const char* what;
    bool outlives;
  } cases[] = {{"an ordinary child", false}, {"a child meant to outlive the gateway", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stand-in gateway: a process of its own that starts the child, says
    // its pid, and waits to be killed with SIGKILL, which runs none of its
    // code (no destructor kills the child).
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      ::close(report[0]);
      auto child = ChildProcess::spawn("sleep", {"30"}, SpawnOptions{.environment = std::nullopt, .outlives_gateway = c.outlives});
      const pid_t pid = child ? child->pid() : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t pid = -1;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(proc_parent(pid), starter);

    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // An orphan that died may linger as a zombie until whoever adopted it
    // reaps it.
    const auto dead = [&] { return gone(pid) || proc_state(pid) == 'Z'; };
    if (c.outlives) {
      EXPECT_FALSE(dead());
      EXPECT_NE(proc_parent(pid), starter);
      ::kill(pid, SIGKILL);
    } else {
      EXPECT_TRUE(eventually(dead));
    }
  }
}

// A child in a group of its own whose program started a child in the
// background (a wrapper script, a downloaded program): however the child
// ends, nothing of its group goes on running, and the group of the process
// that started it (this one's) is never touched.
TEST(ChildProcessTest, AChildInAGroupOfItsOwnEndsWhatItStartedWithItHoweverItEnds) {
  enum class End { dropped, killed, exits_by_itself };
  struct Case {
    const char* what;
    End end;
  } cases[] = {{"dropped", End::dropped}, {"killed", End::killed}, {"exits by itself", End::exits_by_itself}};
  // Started the ordinary way, in this process's group: it must outlive
  // every case.
  auto sibling = ChildProcess::spawn("sleep", {"600"});
  ASSERT_TRUE(sibling.has_value());
  const fs::path folder = fs::temp_directory_path() / ("vantorelle-group-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path said = folder / "background.pid";
    fs::remove(said);
    const std::string script = "sleep 600 & echo $! > " + said.string() + "; " +
                               (c.end == End::exits_by_itself ? "exit 0" : "wait");
    std::optional<ChildProcess> child;
    {
      auto spawned = ChildProcess::spawn("/bin/sh", {"-c", script}, SpawnOptions{.own_process_group = true});
      ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
      child.emplace(std::move(*spawned));
    }
    const pid_t group = child->pid();
    EXPECT_EQ(proc_state_and_group(group).second, group);
    EXPECT_NE(::getpgrp(), group);
    std::string text;
    ASSERT_TRUE(eventually([&] { return !(text = read_or_empty(said)).empty() && text.back() == '\n'; }));
    const pid_t background = std::stoi(text);

    switch (c.end) {
      case End::dropped:
        EXPECT_EQ(proc_state_and_group(background).second, group);
        child.reset();
        break;
      case End::killed:
        EXPECT_EQ(proc_state_and_group(background).second, group);
        ASSERT_TRUE(child->kill().has_value());
        EXPECT_EQ(child->wait()->signal(), SIGKILL);
        break;
      case End::exits_by_itself: {
        // Reaped without blocking, as a task reaps it.
        std::optional<ExitStatus> status;
        ASSERT_TRUE(eventually([&] {
          auto r = child->try_wait();
          if (r && *r) status = **r;
          return status.has_value();
        }));
        EXPECT_TRUE(status->success());
        break;
      }
    }
    EXPECT_TRUE(eventually([&] { return running_in_group(group).empty(); }))
        << ::testing::PrintToString(running_in_group(group));
    EXPECT_TRUE(gone(background) || proc_state(background) == 'Z');
  }
  fs::remove_all(folder);
  EXPECT_FALSE(gone(sibling->pid()));
  EXPECT_NE(proc_state(sibling->pid()), 'Z');
}

class ChildProcessAsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }
  Runtime rt_{2, 2};
};

TEST_F(ChildProcessAsyncTest, AwaitsTheExitOfARunningOrAlreadyEndedChild) {
  auto later = ChildProcess::spawn("/bin/sh", {"-c", "sleep 0.2; exit 7"});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(run(later->async_wait_exit()).code(), 7);

  // Ended before anybody waits: the readiness must not be missed.
  auto early = ChildProcess::spawn("/bin/sh", {"-c", "exit 5"});
  ASSERT_TRUE(early.has_value());
  const pid_t pid = early->pid();
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
  EXPECT_EQ(run(early->async_wait_exit()).code(), 5);
  EXPECT_TRUE(gone(pid));

  auto victim = ChildProcess::spawn("sleep", {"30"});
  ASSERT_TRUE(victim.has_value());
  EXPECT_EQ(run(victim->async_kill_and_wait()).signal(), SIGKILL);
}

TEST_F(ChildProcessAsyncTest, AbortingTheOwningTaskKillsAndReapsItsChild) {
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> exit_seen{false};
  TaskHandle relay = spawn_task(rt_.executor(), "bridge", [&]() -> asio::awaitable<void> {
    auto child = ChildProcess::spawn("sleep", {"30"});
    if (!child) co_return;
    pid = child->pid();
    (void)co_await child->async_wait_exit();
    exit_seen = true;
  });
  ASSERT_TRUE(eventually([&] { return pid.load() > 0; }));
  EXPECT_FALSE(gone(pid));
  asio::co_spawn(rt_.executor(), relay.stopped(), asio::use_future).get();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(exit_seen.load());
}

// A child holds copies of this process's descriptors until its exec, so a
// port closed meanwhile is still taken. While other threads start children
// without pause, a UDP port is closed and bound again, round after round: a
// bind that finds it taken gets it once the starts under way have ended.
TEST_F(ChildProcessAsyncTest, APortClosedWhileChildrenStartIsFreeOnceTheStartsUnderWayHaveEnded) {
  std::atomic<bool> stopping{false};
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      while (!stopping) {
        auto child = ChildProcess::spawn("true", {});
        if (child) (void)child->wait();
        ++started;
      }
    });
  }
  struct Outcome {
    int taken = 0;   // binds that found the port taken at first
    int failed = 0;  // binds that failed even after the starts under way
  };
  const Outcome outcome = run([&started]() -> asio::awaitable<Outcome> {
    namespace ip = asio::ip;
    const auto ex = co_await asio::this_coro::executor;
    ip::udp::socket socket(ex, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    const auto local = socket.local_endpoint();
    Outcome seen;
    // Rounds go on until a good many children have been started meanwhile.
    while (started < 400) {
      socket.close();
      socket.open(ip::udp::v4());
      boost::system::error_code ec;
      socket.bind(local, ec);
      if (ec == boost::system::errc::address_in_use) {
        ++seen.taken;
        co_await child_starts_under_way(std::chrono::seconds(5));
        ec.clear();
        socket.bind(local, ec);
      }
      if (ec) ++seen.failed;
    }
    co_return seen;
  }());
  stopping = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(outcome.failed, 0) << "of " << outcome.taken << " binds that found the port taken";
}

}  // namespace
}  // namespace vantorelle
