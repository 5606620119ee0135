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

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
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
  if (!server_.address().is_v4()) throw std::invalid_argument("ConnectionFlood: IPv4 servers only");
  for (const auto& a : clients_.sources) {
    if (!a.is_v4()) throw std::invalid_argument("ConnectionFlood: IPv4 sources only");
  }
}

ConnectionFlood::~ConnectionFlood() {
  for (const int fd : fds_) ::close(fd);
}

std::size_t ConnectionFlood::open(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (clients_.small_receive_buffer) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (!clients_.sources.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(clients_.sources[fds_.size() % clients_.sources.size()].to_v4().to_uint());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      fail("bind");
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_.port());
  to.sin_addr.s_addr = htonl(server_.address().to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    fail("connect");
  }
  fds_.push_back(fd);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused and closed already: its answer tells
    sent += static_cast<std::size_t>(n);
  }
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
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // One byte at a time: nothing past the status line is taken.
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    line += c;
  }
  // "HTTP/1.1 503 Service Unavailable"
  const auto space = line.find(' ');
  if (space == std::string::npos || line.size() < space + 4) return std::nullopt;
  return static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
}

std::map<unsigned, int> ConnectionFlood::open_each_answered(std::string_view bytes, int count,
                                                            std::chrono::milliseconds limit) {
  std::map<unsigned, int> answers;
  for (int n = 0; n < count; ++n) ++answers[read_status(open(bytes), limit).value_or(0)];
  return answers;
}

std::size_t ConnectionFlood::wait_answered(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> polls;
  for (const int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    for (auto& p : polls) p.revents = 0;
    const int ready = ::poll(polls.data(), polls.size(), 0);
    const auto answered = static_cast<std::size_t>(ready < 0 ? 0 : ready);
    if (answered >= count || std::chrono::steady_clock::now() >= deadline) return answered;
    ::usleep(5000);
  }
}

}  // namespace vantorelle::test
