#pragma once
// A real HttpServer on 127.0.0.1 (a free port) on its own worker threads,
// and a blocking client that speaks raw bytes to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http_server.hpp"
#include "support/eventually.hpp"

namespace vantorelle::test {

class LoopbackServer {
 public:
  explicit LoopbackServer(Router router, HttpServerOptions options = {}, int threads = 2);
  ~LoopbackServer();

  boost::asio::ip::tcp::endpoint endpoint() const { return server_->local_endpoint(); }
  HttpServer& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

class RawClient {
 public:
  explicit RawClient(const boost::asio::ip::tcp::endpoint& server);
  // From this local address (another loopback one, say 127.0.0.2).
  RawClient(const boost::asio::ip::tcp::endpoint& server, const boost::asio::ip::address& from);

  void send(std::string_view bytes);
  // Reads one response; throws boost::system::system_error when the
  // connection ends first. A response to HEAD has no body to read.
  HttpResponse read_response(bool head = false);
  HttpResponse exchange(std::string_view bytes) {
    send(bytes);
    return read_response();
  }
  // True when the server has closed the connection (reads to the end).
  bool closed_by_server();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "HTTP/1.1 413 Payload Too Large"
std::string status_line(const HttpResponse& res);

// The shared polling helper, as test::eventually too.
using ::vantorelle::testing::eventually;

}  // namespace vantorelle::test
