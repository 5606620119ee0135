#pragma once
// The gateway's API as start-up assembles it, in this process: a runtime, the
// application state over a fresh data folder, the status heartbeat under the
// named-task registry, and the HTTP server with the real router on 127.0.0.1
// (a free port). Blocking HTTP and websocket clients talk to it over real
// sockets.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "common/child_process.hpp"
#include "common/runtime.hpp"
#include "app/app_assembly.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {

struct ApiHarnessOptions {
  // What app_config.json holds when start-up loads it (none: no file).
  std::optional<MatrixState> stored_config;
  bool heartbeat = true;
  std::optional<std::string> update_server;
  // The IP-echo address; none keeps an address nothing listens on.
  std::optional<std::string> ip_echo_url;
  // The InControl2 address; none keeps an address nothing listens on.
  std::optional<std::string> incontrol2_url;
  // As when the Peplink component fails to start.
  bool peplink = true;
  // The thumbnails' CPU class. Normal here, unlike the gateway's lowest: a
  // test may wait for what a thumbnail child does, which on a saturated
  // machine a child at the lowest class may not do for any length of time.
  CpuPriority thumbnail_priority = CpuPriority::normal;
  // How long the check of an uploaded slate picture may take; none keeps
  // the gateway's own limit.
  std::optional<std::chrono::milliseconds> slate_check_limit;

  ApiHarnessOptions& without_heartbeat() {
    heartbeat = false;
    return *this;
  }
  ApiHarnessOptions& with_update_server(std::string url) {
    update_server = std::move(url);
    return *this;
  }
  ApiHarnessOptions& with_ip_echo(std::string url) {
    ip_echo_url = std::move(url);
    return *this;
  }
  ApiHarnessOptions& without_peplink() {
    peplink = false;
    return *this;
  }
  ApiHarnessOptions& with_incontrol2(std::string url) {
    incontrol2_url = std::move(url);
    return *this;
  }
  ApiHarnessOptions& with_slate_check_limit(std::chrono::milliseconds limit) {
    slate_check_limit = limit;
    return *this;
  }
};

class ApiHarness {
 public:
  explicit ApiHarness(ApiHarnessOptions options = {});
  ~ApiHarness();
  ApiHarness(const ApiHarness&) = delete;
  ApiHarness& operator=(const ApiHarness&) = delete;

  AppState& state() { return *state_; }
  boost::asio::ip::tcp::endpoint endpoint() const { return server_->local_endpoint(); }
  HttpServer& server() { return *server_; }
  std::filesystem::path data_folder() const { return program_data_.data_folder(); }
  std::filesystem::path config_file() const { return *state_->config_path; }

  // One request on a new connection; the answer, read whole.
  HttpResponse request(http::verb method, const std::string& target, const std::string& body = {},
                       const std::optional<std::string>& content_type = std::nullopt);
  HttpResponse get(const std::string& target) { return request(http::verb::get, target); }
  HttpResponse post_json(const std::string& target, const std::string& body) {
    return request(http::verb::post, target, body, std::string("application/json"));
  }

  // Starts the heartbeat as start-up does; stopping waits until it has ended,
  // so no heartbeat broadcast can follow.
  void start_heartbeat();
  void stop_heartbeat();

  // Changes the configuration in memory, under its write lock.
  void edit(const std::function<void(MatrixState&)>& change);

 private:
  ScopedProgramData program_data_;
  Runtime runtime_{2, 4};
  std::optional<AppState> state_;
  std::unique_ptr<HttpServer> server_;
};

// A websocket client of /ws. Reading runs in the background into a queue, so
// a test waits for frames with a deadline; a client made with reading off
// never reads, and its small receive buffer soon stalls the server's sends.
class WsClient {
 public:
  struct Options {
    bool reading = true;
    int receive_buffer = 0;  // 0: the system's default
  };

  explicit WsClient(const boost::asio::ip::tcp::endpoint& server) : WsClient(server, Options{}) {}
  WsClient(const boost::asio::ip::tcp::endpoint& server, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next text frame, or none when none came within `limit` or the
  // connection ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Skips frames until one satisfies `wanted`; none on time-out or end.
  std::optional<std::string> next_where(const std::function<bool(const std::string&)>& wanted,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Frames received and not yet taken.
  std::size_t pending();
  // Waits for the end of the connection; its error, or none on time-out.
  std::optional<boost::system::error_code> wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Starts reading on a client made with reading off.
  void start_reading();

  // Sends one message (text unless `binary`) and returns once it is written.
  void send(std::string message, bool binary = false);

  boost::beast::websocket::stream<boost::beast::tcp_stream>& ws() { return ws_; }

 private:
  void read_loop();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::optional<boost::system::error_code> ended_;
};

}  // namespace vantorelle::test
