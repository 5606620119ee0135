#include "common/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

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

// The posix_spawn objects, destroyed on every path out of spawn().
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;

  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }

  int init(std::optional<int> stdout_fd) {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    have_actions = true;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    have_attr = true;

    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    if (stdout_fd) {
      if (*stdout_fd < 3) return EBADF;
      // dup2 leaves the copy without close-on-exec; the original goes with
      // every other descriptor below.
      if (int rc = posix_spawn_file_actions_adddup2(&actions, *stdout_fd, 1); rc != 0) return rc;
    } else if (int rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0); rc != 0) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
    // Sockets, listeners and pidfds of this process must not live on in a
    // child, whatever their close-on-exec flag says.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return rc;

    // This process ignores SIGPIPE, and an ignored signal would stay ignored
    // across exec; a runtime worker may also have signals blocked.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
};

}  // namespace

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

  SpawnSetup setup;
  if (int rc = setup.init(options.stdout_fd); rc != 0) return unexpected(os_error(rc));

  pid_t pid = -1;
  // posix_spawnp reports a failed exec (missing program, no permission) in
  // its return value, not through a child that exits with 127.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                options.environment ? envp.data() : environ);
      rc != 0) {
    return unexpected(os_error(rc));
  }

  ChildProcess child;
  child.pid_ = pid;
  // Without a pidfd (an old kernel) waits fall back to polling and kills go
  // by pid, which is safe as long as nobody but us reaps the child.
  child.pidfd_ = open_pidfd(pid);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    lost_ = std::exchange(other.lost_, false);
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
}

Expected<std::optional<ExitStatus>, std::error_code> ChildProcess::reap(bool block) {
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0 || lost_) return unexpected(os_error(ECHILD));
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
  if (send_kill(pid_, pidfd_) == 0) return {};
  const int err = errno;
  if (err == ESRCH) return {};  // exited in the meantime
  return unexpected(os_error(err));
}

Expected<ExitStatus, std::error_code> ChildProcess::kill_and_wait() {
  if (auto k = kill(); !k) return unexpected(k.error());
  return wait();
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
