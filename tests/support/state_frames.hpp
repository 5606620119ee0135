#pragma once
// A dashboard's live-state connection to a running gateway: every text frame
// it receives on /ws, kept in arrival order, read on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace vantorelle::test {

class StateFrames {
 public:
  // Connects to 127.0.0.1:`port`; throws when the gateway does not answer.
  explicit StateFrames(std::uint16_t port);
  ~StateFrames();
  StateFrames(const StateFrames&) = delete;
  StateFrames& operator=(const StateFrames&) = delete;

  std::vector<std::string> frames() const;
  // Whether a frame received so far parses and matches.
  bool any(const std::function<bool(const nlohmann::json&)>& match) const;

 private:
  void read_next();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace vantorelle::test
