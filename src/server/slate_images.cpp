// The slate picture (see, replace, reset) and the feeds' thumbnails.

#include <exception>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "common/whole_file.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/handlers.hpp"
#include "server/relay_control.hpp"

namespace vantorelle {

namespace {

// 200 with the given bytes as the body and the given Content-Type.
HttpResponse bytes_response(std::string bytes, std::string_view content_type) {
  HttpResponse res = make_response(http::status::ok, std::move(bytes));
  res.set(http::field::content_type, content_type);
  return res;
}

// 200 with the file's bytes, or 404 with an empty body when the file cannot
// be read, whatever the cause (missing, a folder, refused, a failing pool).
boost::asio::awaitable<HttpResponse> serve_file(const AppState& state, std::filesystem::path path, bool sniff) {
  auto read = [path] { return read_whole_file(path); };
  std::optional<std::string> bytes;
  // Any exception other than an abort leaves `bytes` empty, so the request ends as the 404 below.
  try {
    auto read_back = co_await run_blocking(*state.blocking_pool, std::move(read));
    if (read_back) bytes = std::move(*read_back);
  } catch (const std::exception& e) {
    // An abort is rethrown so that cancelling the coroutine still propagates.
    if (is_abort(e)) throw;
  }
  if (!bytes) co_return make_response(http::status::not_found);
  // Thumbnails pass sniff as false and always go out as image/jpeg; only the slate picture has its
  // type sniffed.
  const std::string_view type = sniff ? sniff_image_type(*bytes) : std::string_view("image/jpeg");
  co_return bytes_response(std::move(*bytes), type);
}

}  // namespace

// Compares the leading bytes with fixed signatures, and each comparison is guarded by a length
// test. Anything shorter than 3 bytes, or anything unmatched, is application/octet-stream.
// Example: a 10-byte buffer starting "RIFF" is under 12 bytes, so it skips the WEBP check and ends
// as octet-stream.
std::string_view sniff_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() < 3) return "application/octet-stream";
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() < 4) return "application/octet-stream";
  if (b.substr(0, 4) == "GIF8") return "image/gif";
  // A RIFF container counts as WEBP only when bytes 8 to 11 read "WEBP"; any other RIFF is
  // octet-stream.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF") {
    return b.substr(8, 4) == "WEBP" ? "image/webp" : "application/octet-stream";
  }
  return "application/octet-stream";
}

// Accepts 1 to 256 ASCII letters, digits, '-' and '_'. Since '/' and '.' are not allowed, id +
// ".jpg" names a file directly inside the thumbnails folder. Example: "cam-1" maps to cam-1.jpg,
// while "../x" gets a 404.
bool is_thumbnail_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<HttpResponse> get_slate_image(AppState state) {
  co_return co_await serve_file(state, slate_image_path(state.data_folder), true);
}

boost::asio::awaitable<HttpResponse> post_slate_image(AppState state, HttpRequest request) {
  // Written whole to a new file and renamed over the old one: a failed
  // upload leaves the picture the slate shows now.
  auto path = slate_image_path(state.data_folder);
  // The body is moved into a shared_ptr that the blocking job also holds, so it stays alive
  // however long the pool takes.
  auto body = std::make_shared<std::string>(std::move(request.body()));
  auto write = [path, body]() -> Expected<void, std::string> {
    auto written = write_file_atomically(path, *body);
    if (!written) return unexpected(written.error().message());
    return {};
  };
  // Starts as a failure, so a non-abort exception from the pool ends as an I/O error response and
  // not as a success.
  Expected<void, std::string> written = unexpected(std::string("background task failed"));
  try {
    written = co_await run_blocking(*state.blocking_pool, std::move(write));
  } catch (const boost::system::system_error& e) {
    // Only cancellation is rethrown; any other error keeps the failure preset above.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!written) co_return ApiError(ConfigError::io(written.error())).to_response();
  // The slate restarts only after a successful write, so it picks up the new file.
  restart_slate(state);
  co_return no_content();
}

HttpResponse delete_slate_image(const AppState& state) {
  // Unlike the upload, this write runs on the calling thread, not on the blocking pool.
  if (auto written = write_default_slate_image(state.data_folder); !written) {
    return ApiError(ConfigError::io(written.error())).to_response();
  }
  restart_slate(state);
  return no_content();
}

boost::asio::awaitable<HttpResponse> get_thumbnail(AppState state, std::string id) {
  if (!is_thumbnail_id(id)) co_return make_response(http::status::not_found);
  co_return co_await serve_file(state, state.thumbnails.dir / (id + ".jpg"), false);
}

}  // namespace vantorelle
