#include "srt_relay/datagram_pump.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantorelle {

using boost::system::error_code;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

// The receive buffer of a watched receiver: about 1.5 s of a 10 Mbit/s feed,
// so that a pump thread held up for a moment loses nothing, while a relay
// that cannot keep up falls behind by a bounded amount and says so.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;

// Datagrams taken per read.
constexpr unsigned kBatch = 32;

}  // namespace

namespace pump_detail {
class PumpThread;
}  // namespace pump_detail

struct DatagramWatch::Entry {
  pump_detail::PumpThread* thread = nullptr;
  int fd = -1;
  std::shared_ptr<DatagramSink> sink;
  // Held while the sink runs; a watch that is going away takes it to wait
  // for the call in progress.
  std::mutex mutex;
  bool closed = false;
  bool failed = false;
  std::uint32_t overflow_seen = 0;
};

namespace pump_detail {

class PumpThread {
 public:
  PumpThread() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
  }

  ~PumpThread() {
    stop_.store(true);
    signal();
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
    for (auto* entry : retired_) delete entry;
    for (auto* entry : retiring_) delete entry;
  }

  PumpThread(const PumpThread&) = delete;
  PumpThread& operator=(const PumpThread&) = delete;

  error_code add(DatagramWatch::Entry* entry) {
    epoll_event event{};
    // Level-triggered: a batch that leaves datagrams behind is reported
    // again, so one busy receiver cannot starve the others.
    event.events = EPOLLIN;
    event.data.ptr = entry;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, entry->fd, &event) != 0) return last_error();
    return {};
  }

  // After this no new call of the entry's sink starts; the entry itself is
  // freed by the thread once it can no longer hold an event for it.
  void remove(DatagramWatch::Entry* entry) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->fd, nullptr);
    {
      std::lock_guard lock(entry->mutex);
      entry->closed = true;
    }
    ::close(entry->fd);
    entry->fd = -1;
    entry->sink.reset();
    {
      std::lock_guard lock(retire_mutex_);
      retiring_.push_back(entry);
    }
    // The thread frees it at its next turn, which this starts.
    signal();
  }

 private:
  struct Batch {
    std::array<std::array<std::byte, kFabricDatagramMax>, kBatch> storage;
    std::array<iovec, kBatch> parts;
    std::array<mmsghdr, kBatch> headers;
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint32_t))>, kBatch> controls;
    std::array<std::span<const std::byte>, kBatch> datagrams;
  };

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    auto batch = std::make_unique<Batch>();
    std::array<epoll_event, 64> events{};
    while (!stop_.load()) {
      {
        // Entries removed before this wait cannot be among its events.
        std::lock_guard lock(retire_mutex_);
        retired_.swap(retiring_);
      }
      for (auto* entry : retired_) delete entry;
      retired_.clear();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) continue;
      for (int i = 0; i < n; ++i) {
        auto* entry = static_cast<DatagramWatch::Entry*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (entry == nullptr) {
          // A stop or a removal: taken, so that it is reported once.
          std::uint64_t count = 0;
          [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
          continue;
        }
        serve(*entry, *batch);
      }
    }
  }

  static void serve(DatagramWatch::Entry& entry, Batch& batch) {
    std::lock_guard lock(entry.mutex);
    if (entry.closed || entry.failed) return;
    for (unsigned i = 0; i < kBatch; ++i) {
      batch.parts[i] = iovec{batch.storage[i].data(), batch.storage[i].size()};
      msghdr& header = batch.headers[i].msg_hdr;
      header = msghdr{};
      header.msg_iov = &batch.parts[i];
      header.msg_iovlen = 1;
      header.msg_control = batch.controls[i].data();
      header.msg_controllen = batch.controls[i].size();
    }
    int n = 0;
    do {
      n = ::recvmmsg(entry.fd, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const error_code error = last_error();
      entry.failed = true;
      entry.sink->failed(error);
      return;
    }
    std::uint32_t overflow = entry.overflow_seen;
    for (int i = 0; i < n; ++i) {
      const auto& header = batch.headers[static_cast<std::size_t>(i)];
      const std::size_t length = std::min<std::size_t>(header.msg_len, kFabricDatagramMax);
      batch.datagrams[static_cast<std::size_t>(i)] =
          std::span<const std::byte>(batch.storage[static_cast<std::size_t>(i)].data(), length);
      msghdr message = header.msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&overflow, CMSG_DATA(c), sizeof overflow);
        }
      }
    }
    entry.sink->deliver(std::span(batch.datagrams.data(), static_cast<std::size_t>(n)));
    if (overflow != entry.overflow_seen) {
      entry.sink->overflowed(static_cast<std::uint32_t>(overflow - entry.overflow_seen));
      entry.overflow_seen = overflow;
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex retire_mutex_;
  std::vector<DatagramWatch::Entry*> retiring_;
  std::vector<DatagramWatch::Entry*> retired_;
  std::thread thread_;
};

}  // namespace pump_detail

namespace {

using pump_detail::PumpThread;

class Pump {
 public:
  static Pump& instance() {
    static Pump pump;
    return pump;
  }

  PumpThread& thread_for(unsigned lane) { return *threads_[lane % threads_.size()]; }
  unsigned next_lane() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  Pump() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::clamp(cores / 2, 1u, 4u);
    for (unsigned i = 0; i < count; ++i) threads_.push_back(std::make_unique<PumpThread>());
  }

  std::vector<std::unique_ptr<PumpThread>> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace

unsigned next_pump_lane() noexcept { return Pump::instance().next_lane(); }

DatagramWatch::DatagramWatch(DatagramWatch&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

DatagramWatch& DatagramWatch::operator=(DatagramWatch&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

DatagramWatch::~DatagramWatch() { reset(); }

namespace {

// A receiver of `group` that is not an Asio socket: it is read by a pump
// thread alone, so no runtime worker is woken by its traffic.
Expected<int, error_code> open_receiver(const MulticastGroup& group) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(last_error());
  const auto fail = [fd] {
    const error_code error = last_error();
    ::close(fd);
    return unexpected(error);
  };
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  // The buffer beyond the system's limit where the process may (as root),
  // else as large as the limit allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  // Every read says how many datagrams the kernel dropped so far.
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(group.port);
  local.sin_addr.s_addr = htonl(group.address.to_uint());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
  // Only this group, not every group some socket of the host has joined.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) return fail();
  ip_mreqn join{};
  join.imr_multiaddr.s_addr = htonl(group.address.to_uint());
  join.imr_address.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return fail();
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0) return fail();
  return fd;
}

}  // namespace

Expected<DatagramWatch, error_code> watch_group(const MulticastGroup& group, std::shared_ptr<DatagramSink> sink,
                                                unsigned lane) {
  auto fd = open_receiver(group);
  if (!fd) return unexpected(fd.error());
  auto entry = std::make_unique<DatagramWatch::Entry>();
  entry->fd = *fd;
  entry->sink = std::move(sink);
  entry->thread = &Pump::instance().thread_for(lane);
  if (auto ec = entry->thread->add(entry.get())) {
    ::close(entry->fd);
    return unexpected(ec);
  }
  return DatagramWatch(entry.release());
}

void DatagramWatch::reset() noexcept {
  if (entry_ == nullptr) return;
  entry_->thread->remove(std::exchange(entry_, nullptr));
}

}  // namespace vantorelle
