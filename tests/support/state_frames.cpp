/*
 * Opens the WebSocket synchronously, then reads frames on its own io thread. Each completed read
 * appends the frame under mutex_ and queues the next read. frames() and any() read the list under
 * the same mutex, and the destructor stops io_ and joins the thread.
 */
#include "support/state_frames.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace vantorelle::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

StateFrames::StateFrames(std::uint16_t port) : ws_(io_) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  // Queued before run(), which would otherwise find no work and return at once.
  read_next();
  thread_ = std::thread([this] { io_.run(); });
}

StateFrames::~StateFrames() {
  io_.stop();
  thread_.join();
}

std::vector<std::string> StateFrames::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool StateFrames::any(const std::function<bool(const nlohmann::json&)>& match) const {
  std::lock_guard lock(mutex_);
  for (const auto& frame : frames_) {
    // Parsed without exceptions; frames that are not JSON are skipped.
    const auto parsed = nlohmann::json::parse(frame, nullptr, false);
    if (!parsed.is_discarded() && match(parsed)) return true;
  }
  return false;
}

void StateFrames::read_next() {
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    // On an error, such as a close or the stop, no further read is queued, so the chain ends.
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(beast::buffers_to_string(buffer_.data()));
    }
    // Emptied so the next frame does not land after this one.
    buffer_.consume(buffer_.size());
    read_next();
  });
}

}  // namespace vantorelle::test
