#pragma once
// Many plain TCP connections to one server from this process, for tests that
// hold a server's connections the way a crowd of clients (or one client with
// many sockets) would: each sends its bytes and then just stays open, reading
// nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Holds `count` connections open from the sources, each having sent `bytes`
// and no more, on a thread of its own until destroyed: a crowd of slow
// clients that comes back when it is cut. Every `pace` it opens again each
// connection that the server closed or answered (a refusal), as a flood
// client does as soon as it notices.
class ReturningFlood {
 public:
  ReturningFlood(boost::asio::ip::tcp::endpoint server, FloodClients clients, std::size_t count, std::string bytes,
                 std::chrono::milliseconds pace = std::chrono::milliseconds(100));
  ~ReturningFlood();
  ReturningFlood(const ReturningFlood&) = delete;
  ReturningFlood& operator=(const ReturningFlood&) = delete;

  // How many connections the server has closed or answered so far.
  std::size_t cut() const { return cut_; }

 private:
  void run();

  boost::asio::ip::tcp::endpoint server_;
  FloodClients clients_;
  std::string bytes_;
  std::chrono::milliseconds pace_;
  std::vector<int> fds_;
  std::atomic<std::size_t> cut_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vantorelle::test
