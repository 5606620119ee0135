#include "srt_relay/transports.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "common/child_process.hpp"
#include "common/log.hpp"
#include "common/thread_annotations.hpp"
#include "config/data_dir.hpp"

namespace vantorelle {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Metadata readable and not a folder (symbolic links are followed).
bool is_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Who may have put this file or folder there: only ourselves or root, and
// nobody through a group or world write bit.
std::optional<std::string> ownership_refusal(const struct stat& st, std::string_view what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::string(what) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string(what) + " is writable by other users (mode " + mode_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

// The ELF class and machine that a program must have to run here: those of
// our own executable. Empty when it cannot be read.
struct ElfKind {
  unsigned char klass = 0;
  unsigned char data = 0;
  unsigned char machine[2] = {0, 0};
};

std::optional<ElfKind> elf_kind(const unsigned char* head, std::size_t n) {
  if (n < 20 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return std::nullopt;
  return ElfKind{head[4], head[5], {head[18], head[19]}};
}

const std::optional<ElfKind>& own_elf_kind() {
  static const std::optional<ElfKind> kind = [] {
    std::optional<ElfKind> k;
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return k;
    unsigned char head[64];
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n > 0) k = elf_kind(head, static_cast<std::size_t>(n));
    return k;
  }();
  return kind;
}

// Whether the kernel could start the file here: a script with an
// interpreter line, or an ELF program of our own class and machine. Anything
// else (a Windows program, another architecture's build) would fail every
// start with "Exec format error".
std::optional<std::string> format_refusal(const unsigned char* head, std::size_t n) {
  if (n >= 2 && head[0] == '#' && head[1] == '!') return std::nullopt;
  const auto kind = elf_kind(head, n);
  const char* refusal = "it can't be run here (Exec format error: not a program for this machine)";
  if (!kind) return std::string(refusal);
  const auto& own = own_elf_kind();
  if (own && (kind->klass != own->klass || kind->data != own->data || kind->machine[0] != own->machine[0] ||
              kind->machine[1] != own->machine[1])) {
    return std::string(refusal);
  }
  return std::nullopt;
}

// Each reason is said once per run, however often the resolution passes a
// copy over.
void log_passed_over_once(const fs::path& program, const std::string& reason) {
  static Mutex mutex;
  static std::set<std::string> said VANTORELLE_GUARDED_BY(mutex);
  const std::string line = "transports: not running " + program.string() + ": " + reason + "; using \"" +
                           std::string(kBesideFfmpegName) + "\" from PATH instead";
  {
    LockGuard lock(mutex);
    if (!said.insert(line).second) return;
  }
  append_log(line);
}

// Cached copies that failed to start with "Exec format error", by file
// identity: a copy the updater puts in their place is a new file and is
// tried.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime_ns;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Mutex unrunnable_mutex;
std::vector<FileIdentity> unrunnable VANTORELLE_GUARDED_BY(unrunnable_mutex);

bool failed_to_start_before(const fs::path& p) {
  const auto id = identity_of(p);
  if (!id) return false;
  LockGuard lock(unrunnable_mutex);
  return std::find(unrunnable.begin(), unrunnable.end(), *id) != unrunnable.end();
}

void note_failed_to_start(const fs::path& p) {
  const auto id = identity_of(p);
  if (!id) return;
  LockGuard lock(unrunnable_mutex);
  if (std::find(unrunnable.begin(), unrunnable.end(), *id) == unrunnable.end()) unrunnable.push_back(*id);
}

}  // namespace

std::optional<std::string> folder_trust_refusal(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "its folder can't be read: " + std::generic_category().message(errno);
  return ownership_refusal(st, "its folder");
}

std::optional<std::string> cached_transports_refusal(const fs::path& program) {
  if (auto why = folder_trust_refusal(program.parent_path().empty() ? fs::path(".") : program.parent_path())) {
    return why;
  }

  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::string("it is a symbolic link");
    return "it can't be read: " + std::generic_category().message(errno);
  }
  struct stat st {};
  std::optional<std::string> why;
  unsigned char head[64];
  ssize_t n = 0;
  if (::fstat(fd, &st) != 0) {
    why = "it can't be read: " + std::generic_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (auto owner = ownership_refusal(st, "it")) {
    why = std::move(owner);
  } else if (::access(program.c_str(), X_OK) != 0) {
    why = "it is not executable";
  } else if ((n = ::read(fd, head, sizeof head)) < 0) {
    why = "it can't be read: " + std::generic_category().message(errno);
  } else {
    why = format_refusal(head, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return why;
}

std::string resolve_transports_exe_in(const fs::path& exe_folder, const fs::path& data_folder) {
  if (!exe_folder.empty()) {
    const fs::path beside = exe_folder / kBesideFfmpegName;
    if (is_file(beside)) return beside.string();
  }
  // No data folder: no updated copy to look for (never a relative path).
  if (!data_folder.empty()) {
    const fs::path cached = data_folder / kTransportsExeName;
    std::error_code ec;
    const auto st = fs::symlink_status(cached, ec);
    if (!ec && fs::exists(st)) {
      auto why = cached_transports_refusal(cached);
      if (!why && failed_to_start_before(cached)) why = "it failed to start (Exec format error)";
      if (!why) return cached.string();
      log_passed_over_once(cached, *why);
    }
  }
  return std::string(kBesideFfmpegName);
}

std::string resolve_transports_exe(const fs::path& data_folder) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path exe_folder = !ec && self.has_parent_path() ? self.parent_path() : fs::path();
  return resolve_transports_exe_in(exe_folder, data_folder);
}

Expected<ChildProcess, std::error_code> spawn_transports(std::string& program, const fs::path& data_folder,
                                                         const std::vector<std::string>& args,
                                                         const SpawnOptions& given) {
  SpawnOptions options = given;
  options.own_process_group = true;
  auto child = ChildProcess::spawn(program, args, options);
  if (child || child.error().value() != ENOEXEC || data_folder.empty() ||
      program != (data_folder / kTransportsExeName).string()) {
    return child;
  }
  note_failed_to_start(program);
  std::string next = resolve_transports_exe(data_folder);
  if (next == program) return child;
  program = std::move(next);
  return ChildProcess::spawn(program, args, options);
}

namespace {

// Reads the child's output until it closes it, keeping at most `cap` bytes.
asio::awaitable<std::string> read_output(asio::posix::stream_descriptor& out, std::size_t cap) {
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await out.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::eof) co_return text;
      throw;
    }
    if (text.size() < cap) text.append(buf.data(), std::min(n, cap - text.size()));
  }
}

}  // namespace

asio::awaitable<std::optional<FfmpegTrialFailure>> check_runs_as_ffmpeg(fs::path program,
                                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto refused = [](std::string reason) { return std::optional(FfmpegTrialFailure{std::move(reason), false}); };
  const auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    co_return refused("couldn't make a pipe: " + std::generic_category().message(errno));
  }
  asio::posix::stream_descriptor out(ex, fds[0]);
  SpawnOptions options;
  options.stdout_fd = fds[1];
  // Whatever the program starts is ended with it: on a time-out, when it
  // exits, and when the trial is abandoned (the gateway stopping).
  options.own_process_group = true;
  auto child = ChildProcess::spawn(program.string(), {"-version"}, options);
  ::close(fds[1]);
  if (!child) co_return refused("it doesn't start: " + child.error().message());

  asio::steady_timer deadline(ex, limit);
  // Its output is read while it runs; once it has exited, what it left
  // behind (and may hold the pipe open) is ended, which ends the output.
  auto run = [&]() -> asio::awaitable<std::tuple<std::string, ExitStatus>> {
    co_return co_await (read_output(out, 64 * 1024) && child->async_wait_exit());
  };
  auto outcome = co_await (run() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    (void)co_await child->async_kill_and_wait();
    co_return FfmpegTrialFailure{"\"-version\" didn't finish within " + std::to_string(limit.count()) + " ms", true};
  }
  const auto& [text, status] = std::get<0>(outcome);
  if (!status.success()) {
    co_return refused(status.exited() ? "\"-version\" exited with status " + std::to_string(status.code())
                                      : "\"-version\" was killed by signal " + std::to_string(status.signal()));
  }
  if (!text.starts_with("ffmpeg version ")) co_return refused("\"-version\" doesn't say it is FFmpeg");
  co_return std::nullopt;
}

}  // namespace vantorelle
