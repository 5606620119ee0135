/*
 * Builds the gateway's API inside the test process, plus the blocking clients that talk to it. The
 * harness constructor stores and loads a configuration and assembles the application state over
 * its runtime. It may start the status heartbeat under the named-task registry, then binds the
 * HTTP server on a loopback port. The destructor waits for connections to drain before stopping
 * tasks and the runtime. WsClient owns its io_context: once reading starts, a background thread
 * runs it, read_loop chains reads into a mutex-guarded frame queue, and the waiting methods block
 * on the condition variable for a frame or the connection's end.
 */
#include "support/api_harness.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "config/config_file.hpp"
#include "config/data_dir.hpp"
#include "server/api.hpp"
#include "server/snapshots.hpp"
#include "support/loopback_http.hpp"

namespace vantorelle::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Nothing listens on this port of the loopback: lookups fail at once.
constexpr const char* kNowhere = "http://127.0.0.1:9/?format=json";

}  // namespace

ApiHarness::ApiHarness(ApiHarnessOptions options) {
  // The same steps, in the same order, as the gateway's own start-up.
  const auto folder = data_dir();
  // Shared so the assembled state can keep the path; config_file() later reads it back through
  // state_->config_path.
  auto config_path = std::make_shared<const std::filesystem::path>(folder / "app_config.json");
  if (options.stored_config) {
    std::filesystem::create_directories(folder);
    auto saved = save_config(*options.stored_config, *config_path);
    if (!saved) throw std::runtime_error("cannot store the configuration: " + saved.error().display());
  }
  auto loaded = load_config(*config_path);
  if (!loaded) throw std::runtime_error("cannot load the configuration: " + loaded.error().display());

  OutsideServices outside;
  outside.update_server = options.update_server;
  // Unset addresses fall back to loopback port 9, so the gateway's outside lookups fail at once
  // instead of reaching a real service.
  outside.ip_echo_url = options.ip_echo_url.value_or(kNowhere);
  outside.incontrol2_url = options.incontrol2_url.value_or("http://127.0.0.1:9");
  auto assembled = assemble_app_state(runtime_, folder, std::move(*loaded), config_path, outside);
  // Any assembly error is reported with this one message.
  if (!assembled) throw std::runtime_error("cannot create the thumbnails folder");
  state_.emplace(std::move(*assembled));
  // Dropping the Peplink component after assembly mimics its failed start; the router built below
  // sees the state without it.
  if (!options.peplink) state_->peplink.reset();
  state_->thumbnails.cpu_priority = options.thumbnail_priority;
  if (options.slate_check_limit) state_->slate_check_limit = *options.slate_check_limit;

  if (options.heartbeat) start_heartbeat();

  // The router is built from the state after every override above has been applied.
  server_ = std::make_unique<HttpServer>(runtime_.executor(), std::make_shared<const Router>(build_router(*state_)));
  // Port 0 lets the system pick a free port; endpoint() reads it back from the server.
  auto bound = server_->listen(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!bound) throw boost::system::system_error(bound.error());
}

ApiHarness::~ApiHarness() {
  server_->stop();
  // Connections are no tasks of the runtime: let each one end before the
  // runtime stops, or a session parked on the broadcast channel would be
  // left behind, holding the channel that holds it.
  eventually([this] { return server_->connection_count() == 0; }, std::chrono::seconds(30));
  // Only after the connections have gone are the named tasks and the thumbnail child processes
  // stopped, and then the runtime; the wait's result is not checked, so after 30 s teardown goes
  // on regardless.
  state_->sessions.stop_all();
  state_->thumbnails.processes.stop_all();
  runtime_.shutdown();
}

HttpResponse ApiHarness::request(http::verb method, const std::string& target, const std::string& body,
                                 const std::optional<std::string>& content_type) {
  // Each call opens its own connection and asks the server to close it, so nothing carries over
  // between requests.
  RawClient client(endpoint());
  HttpRequest req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  if (content_type) req.set(http::field::content_type, *content_type);
  req.body() = body;
  // prepare_payload sets the body's length; POST and PUT get it even with an empty body, while a
  // bodiless GET sends no length header.
  if (!body.empty() || method == http::verb::post || method == http::verb::put) req.prepare_payload();
  http::write(client.socket(), req);
  return client.read_response();
}

void ApiHarness::start_heartbeat() {
  NamedTaskRegistry sessions = state_->sessions;
  // Registered under "status_heartbeat", the name stop_heartbeat takes it back by.
  auto started = sessions.start("status_heartbeat", run_status_heartbeat(*state_));
  if (!started) throw std::runtime_error(started.error().display());
}

void ApiHarness::stop_heartbeat() {
  std::promise<void> done;
  auto ended = done.get_future();
  NamedTaskRegistry sessions = state_->sessions;
  auto taken = sessions.take("status_heartbeat");
  // Nothing registered under the name (never started or already stopped): nothing to wait for.
  if (!taken) return;
  // finished() is awaited on the runtime; the handler fires whether it ends normally or with an
  // exception, and the promise lets this thread block until then.
  asio::co_spawn(runtime_.executor(), taken->finished(), [&done](std::exception_ptr) { done.set_value(); });
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw std::runtime_error("the heartbeat did not stop");
  }
}

void ApiHarness::edit(const std::function<void(MatrixState&)>& change) { state_->config->write(change); }

// ---- WsClient

WsClient::WsClient(const tcp::endpoint& server, Options options) : ws_(io_) {
  // The socket is opened by hand so the receive buffer size is set before the connection exists.
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.open(tcp::v4());
  if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  socket.connect(server);
  ws_.handshake("127.0.0.1", "/ws");
  if (options.reading) start_reading();
}

WsClient::~WsClient() {
  // Only a started reader has a thread to stop; closing the socket from the io thread makes the
  // pending read fail, read_loop records the end and queues no more, and run() returns once no
  // work is left.
  if (thread_.joinable()) {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    thread_.join();
  }
}

void WsClient::start_reading() {
  if (thread_.joinable()) return;
  // The first read is queued before the thread starts, so io_.run() has work and does not return
  // at once.
  read_loop();
  thread_ = std::thread([this] { io_.run(); });
}

void WsClient::read_loop() {
  ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
    // The lock covers both the queue and ended_, which next, pending and wait_closed read under
    // the same mutex.
    std::lock_guard lock(mutex_);
    // Any error, a close by either side included, ends the loop: no further read is queued.
    if (ec) {
      ended_ = ec;
      cv_.notify_all();
      return;
    }
    // Binary and text frames alike are queued as strings.
    frames_.push_back(beast::buffers_to_string(buffer_.data()));
    buffer_.clear();
    cv_.notify_all();
    // The next read is queued only after the buffer is cleared, so frames never run together.
    read_loop();
  });
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return !frames_.empty() || ended_; })) return std::nullopt;
  // Ended with no frame left; frames queued before the end are still handed out first.
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<std::string> WsClient::next_where(const std::function<bool(const std::string&)>& wanted,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed each pass, so skipped frames eat into one overall limit: with 10
    // s and a frame skipped after 4 s, the next wait gets about 6 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if (wanted(*frame)) return frame;
  }
}

std::size_t WsClient::pending() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::optional<boost::system::error_code> WsClient::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return ended_.has_value(); })) return std::nullopt;
  return ended_;
}

void WsClient::send(std::string message, bool binary) {
  // Before reading starts no thread runs the stream, so the write happens here, synchronously.
  if (!thread_.joinable()) {
    ws_.binary(binary);
    ws_.write(asio::buffer(message));
    return;
  }
  // Shared with the write: a send that never finishes must not leave it
  // pointing at this frame.
  auto text = std::make_shared<std::string>(std::move(message));
  auto sent = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = sent->get_future();
  // Once the reader thread runs, the write is posted to it so reads and writes use the stream from
  // the same thread.
  asio::post(io_, [this, text, sent, binary] {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(*text),
                    [text, sent](boost::system::error_code ec, std::size_t) { sent->set_value(ec); });
  });
  // A write not finished within 10 s throws; a write that finished with an error throws that error
  // as a system_error.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("a websocket send did not finish");
  }
  if (const auto ec = result.get()) throw boost::system::system_error(ec);
}

}  // namespace vantorelle::test
