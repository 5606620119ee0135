#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/thread_annotations.hpp"
#include "common/whole_file.hpp"

namespace vantorelle {

namespace {

// Far more than the gateway writes in any burst; only a stalled disk fills it.
constexpr std::size_t kMaxQueuedLines = 10000;

// How often the writer checks that its file is still the one at the log's
// path (log rotation moves it away).
constexpr auto kPathCheckEvery = std::chrono::seconds(1);

class LogWriter {
 public:
  static LogWriter& instance() {
    // Never destroyed: lines may still come from other threads while the
    // process ends, and the writer thread must find its queue.
    static LogWriter* writer = new LogWriter;
    return *writer;
  }

  void open(const std::filesystem::path& path) VANTORELLE_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
    // The first file also takes the lines that waited for it; a later one
    // comes after the lines already queued for the old file.
    Item item{.line = path.string(), .is_path = true};
    if (!has_path_) {
      queue_.push_front(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
    has_path_ = true;
    ++queued_;
    wake_.notify_all();
  }

  void append(std::string_view message) VANTORELLE_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
    if (queue_.size() >= kMaxQueuedLines) {
      ++dropped_;
      return;
    }
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    queue_.push_back(Item{.line = std::move(line), .is_path = false});
    ++queued_;
    wake_.notify_all();
  }

  void flush() VANTORELLE_EXCLUDES(mutex_) {
    UniqueLock lock(mutex_);
    const std::uint64_t target = queued_;
    // Lines held for a file that was never named cannot be written; the wait
    // is for the writer, not for an open_log that may never come.
    done_.wait(lock.native(), [&]() VANTORELLE_REQUIRES(mutex_) { return written_ >= target || !has_path_; });
  }

 private:
  struct Item {
    std::string line;
    bool is_path = false;
  };

  LogWriter() { std::thread([this] { run(); }).detach(); }

  void run() VANTORELLE_EXCLUDES(mutex_) {
    UniqueLock lock(mutex_);
    for (;;) {
      wake_.wait(lock.native(), [&]() VANTORELLE_REQUIRES(mutex_) { return can_write(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      const std::uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      if (item.is_path) {
        // The file is opened by the first line that goes to it, so naming a
        // log creates nothing until something is logged.
        lock.lock();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        path_ = std::move(item.line);
      } else {
        // A log file (or data folder) removed while the gateway runs comes
        // back with the next line rather than swallowing the rest; one moved
        // away (rotated) is left to its new name within a second, and the
        // following lines start a new file at the path.
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0 || moved_away(st))) {
          ::close(fd_);
          fd_ = -1;
        }
        if (fd_ < 0) {
          fd_ = open_file(path_);
          checked_at_ = std::chrono::steady_clock::now();
        }
        if (dropped > 0) {
          const std::string note = std::to_string(dropped) + " log lines were dropped while the disk was slow\n";
          (void)write_fully(fd_, note);
        }
        (void)write_fully(fd_, item.line);
        lock.lock();
      }
      ++written_;
      done_.notify_all();
    }
  }

  // Whether the open file (`open`, its fstat) is no longer the one at the
  // path. Looked at no more than once a second: one stat of a path, not one
  // per line.
  bool moved_away(const struct stat& open) {
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_at_ < kPathCheckEvery) return false;
    checked_at_ = now;
    struct stat at_path {};
    if (::stat(path_.c_str(), &at_path) != 0) return true;
    return at_path.st_dev != open.st_dev || at_path.st_ino != open.st_ino;
  }

  // Lines wait for the first file to be named.
  bool can_write() const VANTORELLE_REQUIRES(mutex_) {
    if (queue_.empty()) return false;
    return !path_.empty() || queue_.front().is_path;
  }

  // Opens for appending, creating the file 0600 and, when it has gone, its
  // folder 0700. A failure is retried by the next line.
  static int open_file(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd < 0 && errno == ENOENT && !make_private_folder(std::filesystem::path(path).parent_path())) {
      fd = ::open(path.c_str(), kFlags, 0600);
    }
    return fd;
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Item> queue_ VANTORELLE_GUARDED_BY(mutex_);
  // The writer thread's own.
  int fd_ = -1;
  std::string path_;
  std::chrono::steady_clock::time_point checked_at_;
  bool has_path_ VANTORELLE_GUARDED_BY(mutex_) = false;
  std::uint64_t queued_ VANTORELLE_GUARDED_BY(mutex_) = 0;
  std::uint64_t written_ VANTORELLE_GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_ VANTORELLE_GUARDED_BY(mutex_) = 0;
};

}  // namespace

void open_log(const std::filesystem::path& path) { LogWriter::instance().open(path); }

void append_log(std::string_view message) { LogWriter::instance().append(message); }

void flush_log() { LogWriter::instance().flush(); }

}  // namespace vantorelle
