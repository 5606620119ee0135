/*
 * Opens raw POSIX TCP sockets to an IPv4 server, optionally bound to chosen source addresses, and
 * sends a fixed byte string on each without reading. ConnectionFlood opens connections on demand
 * from the test's thread and keeps their descriptors in order of opening, the index choosing the
 * source in turn. It can read back the status line of one answer, or poll how many connections
 * were answered or closed. ReturningFlood holds a fixed number of connections on a background
 * thread that, every pace, reopens each slot the server closed or answered; its mutex and
 * condition variable only guard stopping.
 */
#include "support/connection_flood.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantorelle::test {

namespace {

// Throws with the errno left by the failing call, so the message names that call and the system's
// reason.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A connection to `server` from the `index`th source that has sent `bytes`
// (or as much of them as the server took before it refused); -1 with errno
// set, and `failed` naming the call, when it could not be made.
int connect_and_send(const boost::asio::ip::tcp::endpoint& server, const FloodClients& clients, std::size_t index,
                     std::string_view bytes, const char*& failed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failed = "socket";
    return -1;
  }
  // Set before connect, so the small buffer is in place from the handshake on.
  if (clients.small_receive_buffer) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Bound without a port, so the system picks one; with 2 sources, connection index 5 comes from
  // sources[1] (5 % 2).
  if (!clients.sources.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(clients.sources[index % clients.sources.size()].to_v4().to_uint());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      failed = "bind";
      // errno is saved around close so the caller reports bind's error, not close's.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(server.address().to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    failed = "connect";
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  std::size_t sent = 0;
  // send may take only part of the bytes, so the rest is sent again; MSG_NOSIGNAL keeps a reset by
  // the server from raising SIGPIPE in the test process.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused and closed already: its answer tells
    sent += static_cast<std::size_t>(n);
  }
  // Returned even when sending stopped early, so the caller can still read the refusal.
  return fd;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
  // Already at the hard limit: nothing to change; the soft limit is raised only as far as the hard
  // one.
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
}

std::string websocket_upgrade_request(std::string_view target, std::string_view host) {
  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request +=
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  return request;
}

std::vector<boost::asio::ip::address> loopback_addresses(std::string_view first, int count) {
  std::vector<boost::asio::ip::address> addresses;
  const auto start = boost::asio::ip::make_address_v4(first).to_uint();
  for (int i = 0; i < count; ++i) addresses.push_back(boost::asio::ip::address_v4(start + static_cast<unsigned>(i)));
  return addresses;
}

ConnectionFlood::ConnectionFlood(boost::asio::ip::tcp::endpoint server, FloodClients clients)
    : server_(std::move(server)), clients_(std::move(clients)) {
  // IPv4 only, because connect_and_send builds its sockaddr_in through to_v4().
  if (!server_.address().is_v4()) throw std::invalid_argument("ConnectionFlood: IPv4 servers only");
  for (const auto& a : clients_.sources) {
    if (!a.is_v4()) throw std::invalid_argument("ConnectionFlood: IPv4 sources only");
  }
}

ConnectionFlood::~ConnectionFlood() {
  for (const int fd : fds_) ::close(fd);
}

std::size_t ConnectionFlood::open(std::string_view bytes) {
  const char* failed = nullptr;
  // The index the new connection will get picks its source address.
  const int fd = connect_and_send(server_, clients_, fds_.size(), bytes, failed);
  if (fd < 0) fail(failed);
  fds_.push_back(fd);
  return fds_.size() - 1;
}

std::optional<unsigned> ConnectionFlood::read_status(std::size_t i, std::chrono::milliseconds limit) {
  const int fd = fds_.at(i);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (line.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Waits at most what is left of the limit; time-out, error or a close gives none.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // One byte at a time: nothing past the status line is taken.
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    line += c;
  }
  // "HTTP/1.1 503 Service Unavailable"
  const auto space = line.find(' ');
  // Needs a space and three characters after it: "HTTP/1.1 503 ..." gives 503.
  if (space == std::string::npos || line.size() < space + 4) return std::nullopt;
  return static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
}

std::map<unsigned, int> ConnectionFlood::open_each_answered(std::string_view bytes, int count,
                                                            std::chrono::milliseconds limit) {
  std::map<unsigned, int> answers;
  // An unanswered connection counts under 0; every connection stays open in fds_ after its status
  // is read, so `count` connections accumulate.
  for (int n = 0; n < count; ++n) ++answers[read_status(open(bytes), limit).value_or(0)];
  return answers;
}

std::size_t ConnectionFlood::wait_answered(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> polls;
  for (const int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    for (auto& p : polls) p.revents = 0;
    // A zero time-out only samples: readable or hung-up descriptors are counted, with 5 ms sleeps
    // between samples.
    const int ready = ::poll(polls.data(), polls.size(), 0);
    // A failed poll counts as none answered.
    const auto answered = static_cast<std::size_t>(ready < 0 ? 0 : ready);
    if (answered >= count || std::chrono::steady_clock::now() >= deadline) return answered;
    ::usleep(5000);
  }
}

ReturningFlood::ReturningFlood(boost::asio::ip::tcp::endpoint server, FloodClients clients, std::size_t count,
                               std::string bytes, std::chrono::milliseconds pace)
    : server_(std::move(server)), clients_(std::move(clients)), bytes_(std::move(bytes)), pace_(pace), fds_(count, -1) {
  if (!server_.address().is_v4()) throw std::invalid_argument("ReturningFlood: IPv4 servers only");
  thread_ = std::thread([this] { run(); });
}

ReturningFlood::~ReturningFlood() {
  {
    // stop_ is set under the mutex so the thread's wait cannot miss the notify.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ReturningFlood::run() {
  std::vector<pollfd> polls(fds_.size());
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    // A half-open client hears from the server only when it is cut or
    // refused: either way it comes back.
    for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = pollfd{fds_[i], POLLIN, 0};
    ::poll(polls.data(), polls.size(), 0);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      // An open slot with no events is still held; any event, or a -1 left by a failed reconnect,
      // makes the slot reopen.
      if (fds_[i] >= 0 && polls[i].revents == 0) continue;
      if (fds_[i] >= 0) {
        ::close(fds_[i]);
        ++cut_;
      }
      const char* failed = nullptr;
      // A failed reconnect stores -1, which the next pass tries again; the failing call's name is
      // dropped.
      fds_[i] = connect_and_send(server_, clients_, i, bytes_, failed);
    }
    lock.lock();
    // Sleeps `pace` between passes but wakes at once when stopping is asked.
    wake_.wait_for(lock, pace_, [this] { return stop_; });
  }
}

}  // namespace vantorelle::test
