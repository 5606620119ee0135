#include "common/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "common/thread_annotations.hpp"

namespace vantorelle {

namespace asio = boost::asio;

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int send_kill(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
  (void)pidfd;
#endif
  return ::kill(pid, SIGKILL);
}

// What the child needs between its creation and its exec, all of it made
// before the child exists: the child itself may only make system calls. A
// failure before or at the exec comes back as its errno through `report`, a
// close-on-exec pipe that a successful exec closes without a word.
struct ChildSetup {
  const char* const* candidates = nullptr;  // the paths to try, in PATH order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = -1;
  bool die_with_parent = true;
  bool idle_priority = false;
  bool own_group = false;
  int stdout_fd = -1;  // the standard output when 3 or above, else /dev/null
  int stderr_fd = -1;  // the standard error likewise
  int report = -1;
};

// The paths execvp would try for `program`, worked out before the child
// exists: the child itself may only make system calls.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = ::getenv("PATH");
  const std::string path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

#define VANTORELLE_CHILD_SIDE [[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]]

// Sends the child's errno (EIO for a result that is no failure by itself)
// to the starter and ends the child.
VANTORELLE_CHILD_SIDE [[noreturn]] void child_fail(long report, long result, int error) {
  const int code = error != 0 ? error : (result < 0 && errno != 0 ? errno : EIO);
  (void)::syscall(SYS_write, report, &code, static_cast<long>(sizeof code));
  ::syscall(SYS_exit, 127L);
  __builtin_unreachable();
}

// Runs in the new process before its exec: plain system calls only (no
// library state, no out-of-line C++ that a sanitizer instruments). Where the
// child shares this process's memory until its exec (vfork style), the
// sanitizers' bookkeeping would otherwise be this process's.
VANTORELLE_CHILD_SIDE int child_main(void* arg) {
  const auto* setup = static_cast<const ChildSetup*>(arg);
  long report = setup->report;
  long result = 0;

  // The report pipe must survive the standard streams' set-up below.
  if (report < 3) {
    result = ::syscall(SYS_fcntl, report, static_cast<long>(F_DUPFD_CLOEXEC), 3L);
    if (result < 0) ::syscall(SYS_exit, 127L);
    report = result;
  }

  // Every handler of this process is gone at the exec anyway; what matters
  // is that an ignored SIGPIPE does not stay ignored in the child. The
  // starter blocked every signal, so none arrives before the mask is cleared.
  unsigned char default_action[64] = {};  // all zero: SIG_DFL, no flags
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, default_action, nullptr, 8L);
  }

  // Killed with the gateway however it ends, kill -9 included, so that no
  // child outlives it and publishes beside the next run. The gateway may have
  // died before this line: then the child is already an orphan and stops.
  if (setup->die_with_parent) {
    result = ::syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L);
    if (result != 0) child_fail(report, result, 0);
    if (::syscall(SYS_getppid) != setup->parent) child_fail(report, 0, ESRCH);
  }

  // Before the exec, so that nothing the program starts is born outside the
  // group. The starter waits for the exec, so the group exists before the
  // starter can signal it.
  if (setup->own_group) {
    result = ::syscall(SYS_setpgid, 0L, 0L);
    if (result != 0) child_fail(report, result, 0);
  }

  {
    const long null_fd = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/dev/null", static_cast<long>(O_RDWR));
    if (null_fd < 0) child_fail(report, null_fd, 0);
    // /dev/null first, the caller's descriptors after: /dev/null may itself
    // have landed on 1 or 2.
    const long given[3] = {-1, setup->stdout_fd >= 3 ? setup->stdout_fd : -1,
                           setup->stderr_fd >= 3 ? setup->stderr_fd : -1};
    for (const bool from_caller : {false, true}) {
      for (const long fd : {0L, 1L, 2L}) {
        if ((given[fd] >= 0) != from_caller) continue;
        const long source = from_caller ? given[fd] : null_fd;
        if (source == fd) continue;
        result = ::syscall(SYS_dup3, source, fd, 0L);
        if (result < 0) child_fail(report, result, 0);
      }
    }
    if (null_fd > 2) (void)::syscall(SYS_close, null_fd);
  }
  // Sockets, listeners and pidfds of this process must not live on in a
  // child, whatever their close-on-exec flag says; only the report pipe
  // stays, until the exec.
  if (report > 3 && ::syscall(SYS_close_range, 3L, report - 1, 0L) != 0) {
    for (long fd = 3; fd < report; ++fd) (void)::syscall(SYS_close, fd);
  }
  if (::syscall(SYS_close_range, report + 1, static_cast<long>(~0U), 0L) != 0) {
    for (long fd = report + 1; fd < 65536; ++fd) (void)::syscall(SYS_close, fd);
  }

  // Before the exec, so that no instruction of the program, and no thread
  // it starts (threads inherit the policy), runs above it; but only once
  // this process's descriptors are closed: on a busy machine a child at the
  // idle class waits long for the processor, and until it has closed its
  // copies, every port this process closes meanwhile stays taken.
  if (setup->idle_priority) {
    const sched_param none{};  // SCHED_IDLE takes no static priority
    result = ::syscall(SYS_sched_setscheduler, 0L, static_cast<long>(SCHED_IDLE), &none);
    if (result != 0) child_fail(report, result, 0);
  }

  {
    const std::uint64_t no_signals = 0;
    result = ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &no_signals, nullptr, 8L);
    if (result != 0) child_fail(report, result, 0);
  }

  // As execvp: a path that is missing goes on to the next, one that cannot
  // be run is remembered, anything else stops the search.
  int error = ENOENT;
  bool refused = false;
  for (const char* const* candidate = setup->candidates; *candidate != nullptr; ++candidate) {
    (void)::syscall(SYS_execve, *candidate, setup->argv, setup->envp);
    const int e = errno;
    if (e == EACCES) {
      refused = true;
      continue;
    }
    if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) continue;
    error = e;
    refused = false;
    break;
  }
  child_fail(report, 0, refused ? EACCES : error);
}

#undef VANTORELLE_CHILD_SIDE

// The child starts under way, by sequence number (child_starts_under_way).
struct StartsUnderWay {
  Mutex mu;
  std::uint64_t next VANTORELLE_GUARDED_BY(mu) = 0;
  std::set<std::uint64_t> running VANTORELLE_GUARDED_BY(mu);
};

StartsUnderWay& starts_under_way() {
  static StartsUnderWay* const starts = new StartsUnderWay;  // outlives every static destructor
  return *starts;
}

// Listed from before the child exists until it has run its exec.
class StartUnderWay {
 public:
  StartUnderWay() {
    StartsUnderWay& starts = starts_under_way();
    LockGuard lock(starts.mu);
    number_ = starts.next++;
    starts.running.insert(number_);
  }
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
  ~StartUnderWay() {
    StartsUnderWay& starts = starts_under_way();
    LockGuard lock(starts.mu);
    starts.running.erase(number_);
  }

 private:
  std::uint64_t number_ = 0;
};

// Starts the child and returns its pid once it has run its exec (or failed
// to).
Expected<pid_t, std::error_code> start_child(ChildSetup& setup) {
  const StartUnderWay under_way;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(os_error(errno));
  setup.report = report[1];

  // No handler of this process may run in the child before its exec.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes a child that shares this memory for a fork whose
  // bookkeeping it then applies to this process; it gets a real fork.
  const pid_t pid = ::fork();
  if (pid == 0) child_main(&setup);
  const int start_error = errno;
#else
  // As posix_spawn does: the child borrows this process's memory (no copy of
  // its page tables) on a stack of its own, and this thread waits until the
  // child has run its exec.
  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  int start_error = errno;
  if (stack != MAP_FAILED) {
    pid = ::clone(child_main, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    start_error = errno;
  }
#endif
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
#if !defined(__SANITIZE_THREAD__)
  if (stack != MAP_FAILED) ::munmap(stack, kStackSize);
#endif
  if (pid < 0) {
    ::close(report[0]);
    return unexpected(os_error(start_error));
  }

  // Nothing comes (end of file) once the exec has closed the pipe.
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;
  // The child ended without its exec; it is ours to reap.
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return unexpected(os_error(n == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO));
}

}  // namespace

asio::awaitable<void> child_starts_under_way(std::chrono::milliseconds limit) {
  StartsUnderWay& starts = starts_under_way();
  std::uint64_t upto = 0;
  {
    LockGuard lock(starts.mu);
    upto = starts.next;
  }
  const auto ended = [&] {
    LockGuard lock(starts.mu);
    return starts.running.empty() || *starts.running.begin() >= upto;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw); }
int ExitStatus::code() const noexcept { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
int ExitStatus::signal() const noexcept { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

Expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                            const std::vector<std::string>& args) {
  return spawn(program, args, SpawnOptions{});
}

Expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  if (options.stdout_fd && *options.stdout_fd < 3) return unexpected(os_error(EBADF));
  if (options.stderr_fd && *options.stderr_fd < 3) return unexpected(os_error(EBADF));
  ChildSetup setup;
  setup.stdout_fd = options.stdout_fd.value_or(-1);
  setup.stderr_fd = options.stderr_fd.value_or(-1);
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> candidate_texts;
  candidate_texts.reserve(candidates.size() + 1);
  for (const auto& c : candidates) candidate_texts.push_back(c.c_str());
  candidate_texts.push_back(nullptr);
  setup.candidates = candidate_texts.data();
  setup.argv = argv.data();
  setup.envp = options.environment ? envp.data() : environ;
  setup.parent = ::getpid();
  setup.die_with_parent = !options.outlives_gateway;
  setup.idle_priority = options.cpu_priority == CpuPriority::idle;
  setup.own_group = options.own_process_group;
  auto started = start_child(setup);
  if (!started) return unexpected(started.error());
  const pid_t pid = *started;

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  // Without a pidfd (an old kernel) waits fall back to polling and kills go
  // by pid, which is safe as long as nobody but us reaps the child.
  child.pidfd_ = open_pidfd(pid);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)),
      own_group_(std::exchange(other.own_group_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    lost_ = std::exchange(other.lost_, false);
    own_group_ = std::exchange(other.own_group_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::release() noexcept {
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  status_.reset();
  lost_ = false;
  own_group_ = false;
}

void ChildProcess::reset() noexcept {
  if (pid_ > 0 && !status_ && !lost_) {
    (void)kill();
    (void)reap(true);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  status_.reset();
  lost_ = false;
  own_group_ = false;
}

void ChildProcess::end_group() noexcept {
  // The group's id is the child's pid, which no other process can hold
  // while the child is unreaped; never this process's own group.
  if (!own_group_ || status_ || lost_ || pid_ <= 1 || pid_ == ::getpgrp() || pid_ == ::getpid()) return;
  (void)::kill(-pid_, SIGKILL);
}

Expected<std::optional<ExitStatus>, std::error_code> ChildProcess::reap(bool block) {
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0 || lost_) return unexpected(os_error(ECHILD));
  if (own_group_) {
    // Ended, but not reaped yet: what it leaves behind in its group ends
    // with it. (A failure here comes back from waitpid below.)
    siginfo_t info{};
    int r = 0;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid_) end_group();
  }
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus{st};
      if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
      }
      return std::optional<ExitStatus>(status_);
    }
    if (r == 0) return std::optional<ExitStatus>();
    const int err = errno;
    if (err == EINTR) continue;
    // Someone else reaped it: the pid may already name another process.
    if (err == ECHILD) lost_ = true;
    return unexpected(os_error(err));
  }
}

Expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() { return reap(false); }

Expected<ExitStatus, std::error_code> ChildProcess::wait() {
  auto r = reap(true);
  if (!r) return unexpected(r.error());
  return **r;
}

Expected<void, std::error_code> ChildProcess::kill() {
  if (status_) return {};
  if (pid_ <= 0 || lost_) return unexpected(os_error(ESRCH));
  end_group();
  // The child itself too: it may have left its group.
  if (send_kill(pid_, pidfd_) == 0) return {};
  const int err = errno;
  if (err == ESRCH) return {};  // exited in the meantime
  return unexpected(os_error(err));
}

asio::awaitable<ExitStatus> ChildProcess::async_wait_exit() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = try_wait();
    if (!r) throw std::system_error(r.error(), "waitpid");
    if (*r) co_return **r;
    if (pidfd_ >= 0) {
      // The descriptor object closes what it holds, so it gets its own copy.
      const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw std::system_error(os_error(errno), "dup pidfd");
      asio::posix::stream_descriptor pidfd(ex, fd);
      co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<ExitStatus> ChildProcess::async_kill_and_wait() {
  if (auto k = kill(); !k) throw std::system_error(k.error(), "kill");
  co_return co_await async_wait_exit();
}

}  // namespace vantorelle
