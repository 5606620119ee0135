#pragma once
// An HTTP server on 127.0.0.1 (a free port, or a given one) standing in for a cloud service:
// it answers canned replies by path, counts the requests it gets, and can be
// slow (time-outs) or speak TLS with a self-signed certificate (verification
// must refuse it). Runs on its own thread; stops in the destructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantorelle::test {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Sends the body in chunks without a Content-Length.
  bool chunked = false;
  // Above 1: the body is sent this many times over, chunked, without the
  // whole reply ever being held (a large download that costs no memory).
  std::size_t repeat = 1;
  // Extra reply headers (Location, ...).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), empty if none.
  std::string header(std::string_view name) const;
};

class LoopbackHttpServer {
 public:
  enum class Mode { Plain, SelfSignedTls };

  // port 0 takes a free one; a fixed port is for tests that must stand
  // where a real program expects its peer (they belong in *_net_test files).
  explicit LoopbackHttpServer(Mode mode = Mode::Plain, std::uint16_t port = 0);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS), no trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Replies for a path (the target without its query); other paths get 404.
  void set_reply(const std::string& path, CannedReply reply);

  // Asked first for every request (on the server's thread, no lock held):
  // a reply of its own making, or none for the canned reply.
  using Responder = std::function<std::optional<CannedReply>(const SeenRequest&)>;
  void set_responder(Responder responder);

  // Requests received for the path (query ignored), or for all paths.
  std::size_t hits(const std::string& path) const;
  std::size_t total_hits() const;
  std::vector<SeenRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  Mode mode_;
  std::thread thread_;
};

}  // namespace vantorelle::test
