#pragma once
// Child processes: the one place where the gateway starts, kills and reaps
// other programs.
//
// A child is started from a program text and an argument vector, never
// through a shell: a program text without a slash is looked up on PATH. Its
// standard input, output and error are /dev/null, every other descriptor of
// this process is closed in it, its signal mask is empty and its signal
// dispositions are the defaults; it inherits the working directory, the CPU
// priority unless it is given the lowest, and, unless it is given one of its
// own, the environment.
//
// A child dies with the gateway however the gateway ends, kill -9 included
// (the kernel sends it SIGKILL), so that no FFmpeg of an ended run goes on
// publishing beside the next one. The kernel ties the child to the thread
// that started it, not to the process: start children only from threads that
// live as long as the gateway (the runtime's workers and blocking pool, the
// main thread), or the child dies when its starting thread ends.
//
// Only this layer reaps its children, each by its own pid; there is no
// SIGCHLD handler. Dropping a ChildProcess that still holds an unreaped child
// kills it (SIGKILL) and reaps it, so a task that owns its child ends it when
// the task's frame is destroyed.
//
// A child started in a process group of its own takes what it starts with
// it: killing it, dropping it, or reaping it after it ended by itself kills
// every process still in its group. (The kernel's kill of a child whose
// gateway died reaches the child alone; a program that leaves its group on
// purpose is not followed.)

#include "common/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantorelle {

// How a reaped child ended (the status waitpid reported).
struct ExitStatus {
  int raw = 0;

  bool exited() const noexcept;       // ended by exit()
  int code() const noexcept;          // its exit code, or -1 when killed
  int signal() const noexcept;        // the signal that killed it, or 0
  bool success() const noexcept { return exited() && code() == 0; }
};

// The CPU priority a child runs at. It is set in the child before the
// program starts, so the program and every thread it starts have it from
// their first instruction.
enum class CpuPriority {
  // This process's own: for children whose output is on air.
  normal,
  // The lowest there is (SCHED_IDLE): the child runs only on CPU time that
  // no process of normal priority wants, so on a busy machine it falls
  // behind instead of taking time from the relays. For children that are a
  // convenience, such as the thumbnails. Any process may lower a child to
  // it; a system that refuses it fails the start with its error.
  idle,
};

struct SpawnOptions {
  // The child's whole environment, as NAME=value entries; unset, it inherits
  // this process's. A program text without a slash is still looked up on this
  // process's PATH, not on the one given here.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // For a program that must outlive the gateway (the browser opener, an
  // error box shown as the gateway ends): not killed when the gateway dies.
  bool outlives_gateway = false;
  // A descriptor of this process (3 or above) that becomes the child's
  // standard output instead of /dev/null, such as a pipe's writing end whose
  // text the caller reads. It is not closed here.
  std::optional<int> stdout_fd = std::nullopt;
  // The same for the standard error.
  std::optional<int> stderr_fd = std::nullopt;
  CpuPriority cpu_priority = CpuPriority::normal;
  // The child leads a new process group (set in the child before the
  // program starts, so nothing it starts can be outside it), and the group
  // ends with the child. For programs that may start children of their own
  // and leave them behind: a downloaded program, a wrapper script. Only the
  // child's own group is ever signalled, never the gateway's.
  bool own_process_group = false;
};

// A child holds a copy of every descriptor of this process from its start
// until it closes them just before its exec, so for that moment a socket
// this process has just closed still holds its port. Completes once every
// child start under way when it was called has reached its exec (or
// failed), or after `limit`: what a bind that found its port taken awaits
// before it tries once more.
boost::asio::awaitable<void> child_starts_under_way(std::chrono::milliseconds limit);

// Not thread-safe: one owner (the task that runs it) uses a child at a time.
class ChildProcess {
 public:
  // Starts program with args (argv[0] is the program text). A failure
  // carries the system's error, whose message() is its description (e.g. a
  // program that cannot be found gives ENOENT, "No such file or directory").
  static Expected<ChildProcess, std::error_code> spawn(const std::string& program,
                                                       const std::vector<std::string>& args);
  static Expected<ChildProcess, std::error_code> spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options);

  // Holds no child.
  ChildProcess() noexcept = default;
  ChildProcess(ChildProcess&& other) noexcept;
  // Ends the child held so far as the destructor does, then takes other's.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // SIGKILL and a blocking reap, unless the child was reaped already.
  ~ChildProcess();

  // Whether a child was started (it may have exited since).
  bool valid() const noexcept { return pid_ > 0; }
  explicit operator bool() const noexcept { return valid(); }
  pid_t pid() const noexcept { return pid_; }

  // Without waiting: nullopt while the child runs, its status once it has
  // exited (the first such answer reaps it; later calls repeat the status).
  // An error when the state cannot be queried; the child then counts as
  // lost and is never signalled again.
  Expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Blocks until the child exits, then reaps it. For a thread outside the
  // runtime; a task awaits async_wait_exit().
  Expected<ExitStatus, std::error_code> wait();

  // Sends SIGKILL (to its whole group when it has one of its own). A child
  // that has already exited (reaped or not) counts as killed.
  Expected<void, std::error_code> kill();

  // Awaits the child's exit without blocking a thread, then reaps it. An
  // abort of the awaiting task throws operation_aborted and leaves the child
  // running (until its owner drops it). A failure throws system_error. The
  // object must outlive the await.
  boost::asio::awaitable<ExitStatus> async_wait_exit();

  // kill(), then async_wait_exit().
  boost::asio::awaitable<ExitStatus> async_kill_and_wait();

  // Lets the child go: it is neither killed nor reaped by this object. For a
  // program that must outlive the moment its starter exits (an error box
  // shown as the gateway ends); while the gateway runs, await the exit
  // instead, so no zombie is left.
  void release() noexcept;

 private:
  void reset() noexcept;
  Expected<std::optional<ExitStatus>, std::error_code> reap(bool block);
  // Kills what is left of the child's group; only while the child is not
  // yet reaped, so that the group's id cannot have been taken by another.
  void end_group() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // refers to this very process even after its pid is reused
  std::optional<ExitStatus> status_;
  bool lost_ = false;
  bool own_group_ = false;  // it leads the group whose id is pid_
};

}  // namespace vantorelle
