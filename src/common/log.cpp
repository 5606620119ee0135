#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vantorelle {

namespace {

// Far more than the gateway writes in any burst; only a stalled disk fills it.
constexpr std::size_t kMaxQueuedLines = 10000;

void write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class LogWriter {
 public:
  static LogWriter& instance() {
    // Never destroyed: lines may still come from other threads while the
    // process ends, and the writer thread must find its queue.
    static LogWriter* writer = new LogWriter;
    return *writer;
  }

  void open(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // The first file also takes the lines that waited for it; a later one
    // comes after the lines already queued for the old file.
    Item item{.line = path.string(), .is_path = true};
    if (fd_ < 0 && !has_path_) {
      queue_.push_front(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
    has_path_ = true;
    ++queued_;
    wake_.notify_all();
  }

  void append(std::string_view message) {
    std::lock_guard lock(mutex_);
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

  void flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    // Lines held for a file that was never named cannot be written; the wait
    // is for the writer, not for an open_log that may never come.
    done_.wait(lock, [&] { return written_ >= target || !has_path_; });
  }

 private:
  struct Item {
    std::string line;
    bool is_path = false;
  };

  LogWriter() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return can_write(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      const std::uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      if (item.is_path) {
        const int fd = ::open(item.line.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        lock.lock();
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
      } else {
        if (dropped > 0) {
          const std::string note = std::to_string(dropped) + " log lines were dropped while the disk was slow\n";
          write_all(fd_, note.data(), note.size());
        }
        write_all(fd_, item.line.data(), item.line.size());
        lock.lock();
      }
      ++written_;
      done_.notify_all();
    }
  }

  // Lines wait for the first file.
  bool can_write() const {
    if (queue_.empty()) return false;
    return fd_ >= 0 || queue_.front().is_path;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  int fd_ = -1;
  bool has_path_ = false;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace

void open_log(const std::filesystem::path& path) { LogWriter::instance().open(path); }

void append_log(std::string_view message) { LogWriter::instance().append(message); }

void flush_log() { LogWriter::instance().flush(); }

}  // namespace vantorelle
