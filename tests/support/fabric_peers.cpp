/*
 * Test peers that trade 1316-byte tagged datagrams over loopback. tagged_datagram builds the
 * datagrams, and parse_tagged and tag_of read a tag and number back from them. FabricPublisher
 * sends to a multicast group from its own thread at a fixed pace. DatagramCollector reads from a
 * group or a loopback port on its own thread and stores each datagram, with its read time and its
 * kernel queue time, under a mutex that every accessor copies out under. StationListener runs an
 * SRT accept loop as a spawned coroutine and records calls and messages in a Shared block that the
 * accept callback also reaches. Each background thread stops on an atomic flag that its destructor
 * sets before joining.
 */
#include "support/fabric_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace vantorelle::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;

// The header "<tag> <seq>;" is padded with one letter picked by seq % 26, up to 1316 bytes. For
// example, tag "A" with seq 27 gives "A 27;" followed by 1311 'b's. A header longer than 1316
// bytes is cut short by the resize.
std::string tagged_datagram(const std::string& tag, int seq) {
  std::string d = tag;
  d += ' ';
  d += std::to_string(seq);
  d += ';';
  d.resize(1316, static_cast<char>('a' + seq % 26));
  return d;
}

// The tag is everything before the first space, and the first ';' must come after it. There must
// be at least one digit between them, and at most nine, because end - space <= 10. Nine digits
// keep seq within int.
std::optional<Tagged> parse_tagged(std::string_view datagram) {
  const auto space = datagram.find(' ');
  const auto end = datagram.find(';');
  if (datagram.size() != 1316 || space == std::string_view::npos || end == std::string_view::npos || end <= space + 1 ||
      end - space > 10) {
    return std::nullopt;
  }
  int seq = 0;
  for (std::size_t i = space + 1; i < end; ++i) {
    if (datagram[i] < '0' || datagram[i] > '9') return std::nullopt;
    seq = seq * 10 + (datagram[i] - '0');
  }
  const char filler = static_cast<char>('a' + seq % 26);
  // Every byte after ';' must be the filler letter that the parsed seq implies, so a datagram
  // whose number and padding disagree is rejected.
  for (std::size_t i = end + 1; i < datagram.size(); ++i) {
    if (datagram[i] != filler) return std::nullopt;
  }
  return Tagged{std::string(datagram.substr(0, space)), seq};
}

// Anything parse_tagged rejects becomes tag "?" with seq -1, so received datagrams always carry a
// Tagged value.
Tagged tag_of(std::string_view datagram) { return parse_tagged(datagram).value_or(Tagged{"?", -1}); }

namespace {

// Passes a non-negative rc through unchanged, so calls such as socket() can be wrapped inline. A
// negative rc throws, with the strerror text of errno.
int checked(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  return rc;
}

// Converts host-order address and port to the network byte order that sockaddr_in needs.
sockaddr_in ipv4(const asio::ip::address_v4& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address.to_uint());
  return a;
}

}  // namespace

FabricPublisher::FabricPublisher(MulticastGroup group, std::string tag, std::chrono::milliseconds interval) {
  const int fd = checked(::socket(AF_INET, SOCK_DGRAM, 0), "socket");
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  checked(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), "IP_MULTICAST_IF");
  const unsigned char on = 1;
  checked(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on), "IP_MULTICAST_LOOP");
  // The thread owns fd from here on and closes it once stop_ is seen.
  thread_ = std::thread([this, fd, group, tag = std::move(tag), interval] {
    const sockaddr_in to = ipv4(group.address, group.port);
    // Each send waits until next, and next advances by interval from the previous target rather
    // than from now. A late send is therefore followed by catch-up sends. With a 5 ms interval the
    // targets are 0, 5, 10 ms and so on, whatever each send takes.
    auto next = std::chrono::steady_clock::now();
    // stop_ is read once per pass, so the destructor's join waits up to about one interval.
    for (int seq = 0; !stop_.load(); ++seq) {
      const auto d = tagged_datagram(tag, seq);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      sent_.fetch_add(1);
      next += interval;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
}

// The thread closes the socket, so the destructor only signals and joins.
FabricPublisher::~FabricPublisher() {
  stop_.store(true);
  thread_.join();
}

// SO_REUSEADDR lets several collectors bind the same group and port. Binding to the group address
// means only that group's datagrams on this port are read. Turning IP_MULTICAST_ALL off keeps out
// groups that other sockets on the host joined. Membership is taken on the loopback interface.
std::unique_ptr<DatagramCollector> DatagramCollector::join(const MulticastGroup& group) {
  const int fd = checked(::socket(AF_INET, SOCK_DGRAM, 0), "socket");
  const int on = 1;
  checked(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), "SO_REUSEADDR");
  const sockaddr_in local = ipv4(group.address, group.port);
  checked(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), "bind");
  const int off = 0;
  checked(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off), "IP_MULTICAST_ALL");
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(group.address.to_uint());
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  checked(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), "IP_ADD_MEMBERSHIP");
  return std::unique_ptr<DatagramCollector>(new DatagramCollector(fd));
}

// Port 0 lets the system choose. The constructor reads the chosen port back.
std::unique_ptr<DatagramCollector> DatagramCollector::bind_loopback() {
  const int fd = checked(::socket(AF_INET, SOCK_DGRAM, 0), "socket");
  const sockaddr_in local = ipv4(asio::ip::address_v4::loopback(), 0);
  checked(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), "bind");
  return std::unique_ptr<DatagramCollector>(new DatagramCollector(fd));
}

DatagramCollector::DatagramCollector(int fd) : fd_(fd) {
  // Room for seconds of a feed, so a collector slowed by a sanitizer or a
  // busy machine loses nothing that was sent (as root beyond rmem_max).
  const int room = 8 * 1024 * 1024;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  const int on = 1;
  // Asks the kernel to attach a receive timestamp to each datagram as an SCM_TIMESTAMPNS control
  // message. The thread below reads it into queued.
  checked(::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), "SO_TIMESTAMPNS");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  // The bound port is read back, so a collector from bind_loopback reports the real port instead
  // of 0.
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] {
    std::array<char, 4096> buffer{};
    // Room and alignment for exactly one control message that holds a timespec.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll timeout means stop_ is checked at least that often, which bounds the
      // destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      iovec part{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      // The buffer holds 4096 bytes. A longer datagram is cut to that length, and n counts only
      // the bytes copied. Read errors are skipped.
      const auto n = ::recvmsg(fd_, &message, 0);
      if (n < 0) continue;
      Datagram d;
      d.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
      d.tag = tag_of(d.bytes);
      d.from = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      d.at = std::chrono::steady_clock::now();
      // Without a timestamp control message, queued stays equal to at.
      d.queued = d.at;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The kernel stamps with the wall clock: carried over to the
        // steady clock by how long ago it was.
        const auto ago = std::chrono::seconds(now.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
        // The gap is clamped at zero, so queued is never after at, even if the wall clock stepped.
        // Negative tv_nsec differences work out because the seconds term carries them. For
        // example, now 11.000000100 s and stamp 10.999999900 s give 1 s - 999999800 ns, which is
        // 200 ns.
        d.queued = d.at - std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(ago));
      }
      // Appended under mutex_, the same lock that every accessor takes for its copy.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(d));
    }
  });
}

DatagramCollector::~DatagramCollector() {
  stop_.store(true);
  thread_.join();
  ::close(fd_);
}

std::vector<Datagram> DatagramCollector::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Each datagram adds only what is left of at_most. For example, with at_most 2000 and 1316-byte
// datagrams, the result is the first datagram whole plus 684 bytes of the second.
std::string DatagramCollector::joined(std::size_t at_most) const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& d : received_) {
    if (all.size() >= at_most) break;
    all.append(d.bytes, 0, at_most - all.size());
  }
  return all;
}

std::vector<Arrival> DatagramCollector::arrivals() const {
  std::lock_guard lock(mutex_);
  std::vector<Arrival> all;
  all.reserve(received_.size());
  for (const auto& d : received_) all.push_back(Arrival{d.tag, d.bytes.size(), d.from, d.at, d.queued});
  return all;
}

// A pair counts when its later entry is queued at or after since, even if the earlier entry is
// before it. For example, queued times 0, 5, 10 and 30 ms with since at 8 ms compare 10-5 and
// 30-10, which gives 20 ms.
std::chrono::nanoseconds longest_gap(const std::vector<Arrival>& arrivals, SteadyTime since) {
  std::chrono::nanoseconds longest{0};
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].queued < since) continue;
    longest = std::max(longest, std::chrono::nanoseconds(arrivals[i].queued - arrivals[i - 1].queued));
  }
  return longest;
}

std::size_t DatagramCollector::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// Reached through a shared_ptr that the accept callback captures, so the callback and the serve
// coroutine share this state without capturing this.
struct StationListener::Shared {
  std::mutex mutex;
  std::vector<std::optional<std::string>> calls;
  std::vector<StationMessage> messages;
  std::string captured;
  std::optional<SteadyTime> last_end;
};

StationListener::StationListener(asio::any_io_executor executor, std::uint16_t port, SrtSettings settings,
                                 std::optional<std::string> feed_tag, bool capture)
    : port_(port), shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  auto listener = SrtListener::open(executor, SrtEndpoint(asio::ip::address_v4::loopback(), port), settings,
                                    [shared](const SrtIncomingCall& call) {
                                      std::lock_guard lock(shared->mutex);
                                      shared->calls.emplace_back(call.stream_id ? std::optional<std::string>(
                                                                                      std::string(*call.stream_id))
                                                                                : std::nullopt);
                                      return SrtCallDecision::accept();
                                    });
  if (!listener) throw std::runtime_error("station listener: " + listener.error().message());
  // serve is a member coroutine that uses this, which is why the destructor aborts the task and
  // waits for it.
  auto body = serve(std::move(*listener), std::move(feed_tag), capture);
  task_ = spawn_task(executor, "station listener", std::move(body));
}

StationListener::~StationListener() {
  task_.abort();
  task_.wait_finished_for(10s);
}

// One connection at a time, since the next accept happens only after the inner loop ends. Each
// pass first reads every ready message until would_block, then sends at most one feed datagram,
// then waits for readability or the timer, whichever comes first.
asio::awaitable<void> StationListener::serve(SrtListener listener, std::optional<std::string> feed_tag,
                                             bool capture) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::array<std::byte, 2048> buffer{};
  int seq = 0;
  for (;;) {
    auto socket = co_await listener.async_accept(asio::use_awaitable);
    // Connections are numbered from 1, matching StationMessage::connection.
    const int connection = accepted_.fetch_add(1) + 1;
    connected_.store(true);
    // Clears any close request left over from the previous connection, so it cannot end this one
    // at once.
    close_requested_.store(false);
    asio::steady_timer timer(executor);
    bool open = true;
    while (open) {
      // exchange both tests the flag and clears it, so each close_connection request ends one
      // connection.
      if (close_requested_.exchange(false)) break;
      for (;;) {
        auto r = socket.try_receive(buffer);
        if (!r) {
          // would_block means the queue is drained. Any other error ends the connection.
          if (r.error() != asio::error::would_block) open = false;
          break;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *r);
        StationMessage m;
        m.connection = connection;
        m.tag = tag_of(bytes);
        m.size = bytes.size();
        m.at = std::chrono::steady_clock::now();
        std::lock_guard lock(shared_->mutex);
        shared_->messages.push_back(std::move(m));
        if (capture) shared_->captured.append(bytes);
      }
      if (!open) break;
      if (feed_tag) {
        const auto d = tagged_datagram(*feed_tag, seq++);
        // Any send error other than would_block ends the connection. On would_block this datagram
        // is dropped but seq has already advanced, so the caller sees a gap in the numbering.
        const auto ec = socket.sender().send(std::as_bytes(std::span(d.data(), d.size())));
        if (ec && ec != asio::error::would_block) break;
      }
      // Every pass sends one feed datagram, and a pass also runs when the socket turns readable.
      // The feed can therefore come faster than once per 5 ms while the caller is sending.
      timer.expires_after(feed_tag ? 5ms : 20ms);
      auto wait = socket.async_wait(SrtWait::readable, asio::as_tuple(asio::use_awaitable));
      auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The || operator resumes when either wait completes and cancels the other. as_tuple turns
      // that cancellation into a value instead of an exception.
      co_await (std::move(wait) || std::move(tick));
    }
    // The connection is closed before connected_ is cleared and last_end is stamped, so last_end
    // is set only after close returns.
    socket.close();
    connected_.store(false);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->last_end = std::chrono::steady_clock::now();
    }
  }
}

std::vector<std::optional<std::string>> StationListener::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::vector<StationMessage> StationListener::messages() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->messages;
}

std::string StationListener::captured() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->captured;
}

std::string StationListener::captured(std::size_t at_most) const {
  std::lock_guard lock(shared_->mutex);
  // An at_most beyond the captured length returns everything captured.
  return shared_->captured.substr(0, at_most);
}

std::size_t StationListener::message_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->messages.size();
}

std::optional<SteadyTime> StationListener::last_end() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_end;
}

// Seconds and nanoseconds are combined into one fractional-second count.
std::chrono::duration<double> process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::duration<double>(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
}

}  // namespace vantorelle::testing
