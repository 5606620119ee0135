#include "srt_relay/datagram_pump.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vantorelle {

using boost::system::error_code;

namespace {

error_code last_socket_error() { return {errno, boost::system::system_category()}; }

// Datagrams taken per read.
constexpr unsigned kBatch = 32;

// A receiver of `group` that is not an Asio socket: it is read by a pump
// thread alone, so no runtime worker is woken by its traffic.
Expected<int, error_code> open_receiver(const MulticastGroup& group) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(last_socket_error());
  const auto fail = [fd] {
    const error_code error = last_socket_error();
    ::close(fd);
    return unexpected(error);
  };
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  give_receive_room(fd);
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

namespace pump_detail {
class PumpThread;
}  // namespace pump_detail

// One group as the relays of this process see it, shared by every watch of
// it: the kernel hands each datagram over once, and the pump gives it to each
// sink in turn. While an in-process publisher sends on the group, its
// datagrams go to the sinks straight from the publisher's thread, and the
// group's socket is closed.
struct PumpReceiver {
  pump_detail::PumpThread* thread = nullptr;
  MulticastGroup group;
  // Held while the sinks run and while the socket is closed; a watch that
  // is going away takes it to wait for the call in progress. Its sockets,
  // sinks and state change under the registry's lock too.
  Mutex mutex;
  int fd VANTORELLE_GUARDED_BY(mutex) = -1;
  std::vector<DatagramSink*> sinks VANTORELLE_GUARDED_BY(mutex);
  bool failed VANTORELLE_GUARDED_BY(mutex) = false;
  std::uint32_t overflow_seen VANTORELLE_GUARDED_BY(mutex) = 0;
  // Changed under the registry's lock only.
  std::size_t watches = 0;
  std::size_t publishers = 0;
};

struct DatagramWatch::Entry {
  std::shared_ptr<PumpCore> core;
  PumpReceiver* receiver = nullptr;
  std::shared_ptr<DatagramSink> sink;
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
    stop();
    ::close(wake_);
    ::close(epoll_);
    for (auto* receiver : retired_) delete receiver;
    for (auto* receiver : retiring_) delete receiver;
  }

  PumpThread(const PumpThread&) = delete;
  PumpThread& operator=(const PumpThread&) = delete;

  // Ends the thread; the poll and the receivers stay until the pump goes.
  void stop() {
    stop_.store(true);
    signal();
    if (thread_.joinable()) thread_.join();
  }

  error_code add(PumpReceiver* receiver) VANTORELLE_REQUIRES(receiver->mutex) {
    epoll_event event{};
    // Level-triggered: a batch that leaves datagrams behind is reported
    // again, so one busy receiver cannot starve the others.
    event.events = EPOLLIN;
    event.data.ptr = receiver;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, receiver->fd, &event) != 0) return last_socket_error();
    return {};
  }

  // Stops watching the receiver's socket and closes it; an event for it
  // that is already taken finds it closed.
  void close_socket(PumpReceiver* receiver) VANTORELLE_EXCLUDES(receiver->mutex) {
    LockGuard lock(receiver->mutex);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, receiver->fd, nullptr);
    ::close(receiver->fd);
    receiver->fd = -1;
  }

  // A receiver nobody uses, its socket closed, is freed by the thread once
  // it can no longer hold an event for it.
  void retire(PumpReceiver* receiver) VANTORELLE_EXCLUDES(retire_mutex_) {
    {
      LockGuard lock(retire_mutex_);
      retiring_.push_back(receiver);
    }
    // The thread frees it at its next turn, which this starts.
    signal();
  }

 private:
  struct Batch {
    std::array<std::array<std::byte, kFabricDatagramMax>, kBatch> storage;
    std::array<iovec, kBatch> parts;
    std::array<mmsghdr, kBatch> headers;
    std::array<std::array<char, kDropCountControlSize>, kBatch> controls;
    std::array<std::span<const std::byte>, kBatch> datagrams;
  };

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  void run() VANTORELLE_EXCLUDES(retire_mutex_) {
    // Named, so that a thread listing (top -H, perf) tells the pump apart.
    ::pthread_setname_np(::pthread_self(), "datagram-pump");
    auto batch = std::make_unique<Batch>();
    std::array<epoll_event, 64> events{};
    while (!stop_.load()) {
      {
        // Entries removed before this wait cannot be among its events.
        LockGuard lock(retire_mutex_);
        retired_.swap(retiring_);
      }
      for (auto* receiver : retired_) delete receiver;
      retired_.clear();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) continue;
      for (int i = 0; i < n; ++i) {
        auto* receiver = static_cast<PumpReceiver*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (receiver == nullptr) {
          // A stop or a removal: taken, so that it is reported once.
          std::uint64_t count = 0;
          [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
          continue;
        }
        serve(*receiver, *batch);
      }
    }
  }

  void serve(PumpReceiver& receiver, Batch& batch)
      VANTORELLE_EXCLUDES(receiver.mutex) VANTORELLE_EXCLUDES_DATAGRAM_PATH {
    LockGuard lock(receiver.mutex, lock_order::pump_receiver);
    if (receiver.sinks.empty() || receiver.failed || receiver.fd < 0) return;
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
      n = ::recvmmsg(receiver.fd, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const error_code error = last_socket_error();
      receiver.failed = true;
      // Level-triggered: a socket left in the set would be reported again
      // and again while nobody reads it.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, receiver.fd, nullptr);
      for (auto* sink : receiver.sinks) sink->failed(error);
      return;
    }
    std::uint32_t overflow = receiver.overflow_seen;
    for (int i = 0; i < n; ++i) {
      const auto& header = batch.headers[static_cast<std::size_t>(i)];
      const std::size_t length = std::min<std::size_t>(header.msg_len, kFabricDatagramMax);
      batch.datagrams[static_cast<std::size_t>(i)] =
          std::span<const std::byte>(batch.storage[static_cast<std::size_t>(i)].data(), length);
      if (const auto dropped = kernel_drop_count(header.msg_hdr)) overflow = *dropped;
    }
    const auto datagrams = std::span(batch.datagrams.data(), static_cast<std::size_t>(n));
    for (auto* sink : receiver.sinks) sink->received(datagrams);
    if (overflow != receiver.overflow_seen) {
      for (auto* sink : receiver.sinks) sink->overflowed(static_cast<std::uint32_t>(overflow - receiver.overflow_seen));
      receiver.overflow_seen = overflow;
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  Mutex retire_mutex_;
  std::vector<PumpReceiver*> retiring_ VANTORELLE_GUARDED_BY(retire_mutex_);
  // The thread's own.
  std::vector<PumpReceiver*> retired_;
  std::thread thread_;
};

}  // namespace pump_detail

using pump_detail::PumpThread;

// The pump's threads and its registry of receivers. Shared by the service
// and by every watch and publisher, so that one ending after the context
// shut down still finds its receiver and the thread's poll.
class PumpCore {
 public:
  explicit PumpCore(unsigned threads) {
    if (threads == 0) threads = std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) threads_.push_back(std::make_unique<PumpThread>());
  }

  PumpThread& thread_for(unsigned lane) { return *threads_[lane % threads_.size()]; }

  // The threads end; what is still watched is no longer read.
  void stop() {
    for (auto& thread : threads_) thread->stop();
  }

  // The rest is called under `mutex`, which is taken to open, join, leave
  // and close receivers (never by a pump thread, never by a sink).
  Mutex mutex VANTORELLE_ACQUIRED_BEFORE(PumpReceiver::mutex, lock_order::forwarding_socket,
                                         lock_order::pump_receiver, lock_order::sending_socket);

  // The group's receiver that has not failed; a new one (its socket not
  // yet open) served by the thread of `lane` when there is none.
  PumpReceiver* acquire(const MulticastGroup& group, unsigned lane) VANTORELLE_REQUIRES(mutex) {
    auto& slot = receivers_[key(group)];
    if (slot != nullptr) {
      LockGuard lock(slot->mutex);
      if (!slot->failed) return slot;
    }
    auto receiver = std::make_unique<PumpReceiver>();
    receiver->group = group;
    receiver->thread = &thread_for(lane);
    slot = receiver.release();
    return slot;
  }

  // Opens the socket of a receiver that has watches and no in-process
  // publisher, closes it otherwise, and lets a receiver nobody uses go.
  error_code settle(PumpReceiver* receiver) VANTORELLE_REQUIRES(mutex) {
    bool failed = false;
    bool open = false;
    {
      LockGuard lock(receiver->mutex);
      failed = receiver->failed;
      open = receiver->fd >= 0;
    }
    // A failed receiver stays shut: its watches have been told, and new ones
    // get a receiver of their own.
    const bool wanted = !failed && receiver->watches > 0 && receiver->publishers == 0;
    if (wanted && !open) {
      auto fd = open_receiver(receiver->group);
      if (!fd) return fd.error();
      LockGuard lock(receiver->mutex);
      receiver->fd = *fd;
      receiver->overflow_seen = 0;
      if (auto ec = receiver->thread->add(receiver)) {
        ::close(receiver->fd);
        receiver->fd = -1;
        return ec;
      }
    } else if (!wanted && open) {
      receiver->thread->close_socket(receiver);
    }
    if (receiver->watches == 0 && receiver->publishers == 0) {
      const auto it = receivers_.find(key(receiver->group));
      if (it != receivers_.end() && it->second == receiver) receivers_.erase(it);
      receiver->thread->retire(receiver);
    }
    return {};
  }

  // A receiver whose socket could not be opened again: its sinks hear of
  // it, and the next watch of the group starts afresh.
  static void fail(PumpReceiver* receiver, error_code error) VANTORELLE_EXCLUDES(receiver->mutex) {
    LockGuard lock(receiver->mutex, lock_order::pump_receiver);
    if (receiver->failed) return;
    receiver->failed = true;
    for (auto* sink : receiver->sinks) sink->failed(error);
  }

 private:
  static std::uint64_t key(const MulticastGroup& group) {
    return (std::uint64_t{group.address.to_uint()} << 16) | group.port;
  }

  std::vector<std::unique_ptr<PumpThread>> threads_;
  std::unordered_map<std::uint64_t, PumpReceiver*> receivers_ VANTORELLE_GUARDED_BY(mutex);
};

class DatagramPump final : public boost::asio::execution_context::service {
 public:
  using key_type = DatagramPump;
  static boost::asio::execution_context::id id;

  explicit DatagramPump(boost::asio::execution_context& context) : DatagramPump(context, 0) {}
  DatagramPump(boost::asio::execution_context& context, unsigned threads)
      : service(context), core_(std::make_shared<PumpCore>(threads)) {}

  const std::shared_ptr<PumpCore>& core() const noexcept { return core_; }

 private:
  void shutdown() override { core_->stop(); }

  std::shared_ptr<PumpCore> core_;
};

boost::asio::execution_context::id DatagramPump::id;

void install_datagram_pump(boost::asio::execution_context& context, unsigned threads) {
  boost::asio::make_service<DatagramPump>(context, threads);
}

DatagramPump& datagram_pump(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<DatagramPump>(boost::asio::query(executor, boost::asio::execution::context));
}

unsigned next_pump_lane() noexcept {
  static std::atomic<unsigned> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

DatagramWatch::DatagramWatch(DatagramWatch&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

DatagramWatch& DatagramWatch::operator=(DatagramWatch&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

DatagramWatch::~DatagramWatch() { reset(); }


Expected<DatagramWatch, error_code> watch_group(DatagramPump& service, const MulticastGroup& group,
                                                std::shared_ptr<DatagramSink> sink, unsigned lane) {
  PumpCore& pump = *service.core();
  LockGuard registry(pump.mutex);
  PumpReceiver* receiver = pump.acquire(group, lane);
  auto entry = std::make_unique<DatagramWatch::Entry>();
  entry->core = service.core();
  entry->receiver = receiver;
  entry->sink = std::move(sink);
  ++receiver->watches;
  {
    LockGuard lock(receiver->mutex);
    receiver->sinks.push_back(entry->sink.get());
  }
  if (auto ec = pump.settle(receiver)) {
    {
      LockGuard lock(receiver->mutex);
      std::erase(receiver->sinks, entry->sink.get());
    }
    --receiver->watches;
    (void)pump.settle(receiver);
    return unexpected(ec);
  }
  return DatagramWatch(entry.release());
}

void DatagramWatch::reset() noexcept {
  if (entry_ == nullptr) return;
  const std::unique_ptr<Entry> entry(std::exchange(entry_, nullptr));
  PumpReceiver* receiver = entry->receiver;
  PumpCore& pump = *entry->core;
  LockGuard registry(pump.mutex);
  {
    // Waits for a call in progress; none starts after this.
    LockGuard lock(receiver->mutex);
    std::erase(receiver->sinks, entry->sink.get());
  }
  --receiver->watches;
  (void)pump.settle(receiver);
}

LocalPublisher::LocalPublisher(LocalPublisher&& other) noexcept
    : core_(std::move(other.core_)), receiver_(std::exchange(other.receiver_, nullptr)) {}

LocalPublisher& LocalPublisher::operator=(LocalPublisher&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
    receiver_ = std::exchange(other.receiver_, nullptr);
  }
  return *this;
}

LocalPublisher::~LocalPublisher() { reset(); }

LocalPublisher publish_locally(DatagramPump& service, const MulticastGroup& group) {
  PumpCore& pump = *service.core();
  LockGuard registry(pump.mutex);
  PumpReceiver* receiver = pump.acquire(group, next_pump_lane());
  ++receiver->publishers;
  // Only closes the socket, which cannot fail.
  (void)pump.settle(receiver);
  return LocalPublisher(service.core(), receiver);
}

void LocalPublisher::hand_to_watches(std::span<const std::span<const std::byte>> datagrams,
                                     std::span<const std::span<const std::byte>> as_sent) const {
  if (receiver_ == nullptr || datagrams.empty()) return;
  LockGuard lock(receiver_->mutex, lock_order::pump_receiver);
  if (receiver_->failed) return;
  for (auto* sink : receiver_->sinks) sink->received(sink->takes() == SinkTakes::as_sent ? as_sent : datagrams);
}

void LocalPublisher::reset() noexcept {
  if (receiver_ == nullptr) return;
  PumpReceiver* receiver = std::exchange(receiver_, nullptr);
  const std::shared_ptr<PumpCore> core = std::move(core_);
  LockGuard registry(core->mutex);
  --receiver->publishers;
  // The watches that stay read the group's socket again.
  if (auto ec = core->settle(receiver)) PumpCore::fail(receiver, ec);
}

}  // namespace vantorelle
