#pragma once
// Many plain TCP connections to one server from this process, for tests that
// hold a server's connections the way a crowd of clients (or one client with
// many sockets) would: each sends its bytes and then just stays open, reading
// nothing.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vantorelle::test {

// Raises this process's open-file limit to its hard limit, so a test can hold
// thousands of sockets (and a gateway it starts inherits the room).
void raise_open_file_limit();

// A websocket upgrade request for `target` on `host`, as a browser sends it.
std::string websocket_upgrade_request(std::string_view target, std::string_view host);

// `count` loopback addresses from `first` on: 127.0.1.1, 127.0.1.2, ...
std::vector<boost::asio::ip::address> loopback_addresses(std::string_view first, int count);

struct FloodClients {
  // The local addresses the connections come from, in turn; 127.0.0.1 when
  // empty.
  std::vector<boost::asio::ip::address> sources;
  // Gives each connection a receive buffer of a few KiB, so a client that
  // reads nothing takes little of an answer off the server's hands.
  bool small_receive_buffer = false;
};

class ConnectionFlood {
 public:
  explicit ConnectionFlood(boost::asio::ip::tcp::endpoint server, FloodClients clients = {});
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Opens one more connection and sends `bytes` on it; its index.
  std::size_t open(std::string_view bytes);
  std::size_t size() const { return fds_.size(); }

  // The status code of the answer on connection `i` (its status line only;
  // the rest stays unread), none when the connection closed or nothing came
  // within `limit`.
  std::optional<unsigned> read_status(std::size_t i, std::chrono::milliseconds limit);

  // Opens `count` connections one after another, each sending `bytes` and
  // reading its answer's status (within `limit`) before the next opens; how
  // many got each status, 0 for none.
  std::map<unsigned, int> open_each_answered(std::string_view bytes, int count, std::chrono::milliseconds limit);

  // Waits until at least `count` connections have something to read or were
  // closed by the server, or `limit` has passed; how many have.
  std::size_t wait_answered(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  boost::asio::ip::tcp::endpoint server_;
  FloodClients clients_;
  std::vector<int> fds_;
};

}  // namespace vantorelle::test
