// The slate picture (see, replace, reset) and the feeds' thumbnails.

#include "server/picture_handlers.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <type_traits>

#include "common/atomic_file.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "common/whole_file.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/relay_lifecycle.hpp"
#include "server/slate_picture.hpp"
#include "srt_relay/slate.hpp"

namespace vantorelle {

namespace {

HttpResponse bytes_response(std::string bytes, std::string_view content_type) {
  HttpResponse res = make_response(http::status::ok, std::move(bytes));
  res.set(http::field::content_type, content_type);
  return res;
}

// Runs one step of a slate picture change on the blocking pool: each writes
// or removes files and flushes what it writes. A step the pool could not
// run counts as failed.
template <class Step>
boost::asio::awaitable<std::invoke_result_t<Step&>> on_disk(const AppState& state, Step step) {
  try {
    co_return co_await run_blocking(*state.blocking_pool, std::move(step));
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
  co_return unexpected(std::string("background task failed"));
}

// Whether a file last written at the first time is still to be served at
// the second; empty: always.
using FileIsCurrent = std::function<bool(std::filesystem::file_time_type, std::filesystem::file_time_type)>;

// 200 with the file's bytes, or 404 with an empty body when the file cannot
// be read, whatever the cause (missing, a folder, refused, a failing pool),
// or is no longer current.
boost::asio::awaitable<HttpResponse> serve_file(const AppState& state, std::filesystem::path path, bool sniff,
                                                FileIsCurrent current = {}) {
  auto read = [path, current = std::move(current)]() -> std::optional<std::string> {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    if (current) {
      std::error_code ec;
      const auto written = std::filesystem::last_write_time(path, ec);
      if (ec || !current(written, std::filesystem::file_time_type::clock::now())) return std::nullopt;
    }
    return std::move(*bytes);
  };
  std::optional<std::string> bytes;
  try {
    bytes = co_await run_blocking(*state.blocking_pool, std::move(read));
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
  if (!bytes) co_return make_response(http::status::not_found);
  const std::string_view type = sniff ? sniff_image_type(*bytes) : std::string_view("image/jpeg");
  co_return bytes_response(std::move(*bytes), type);
}

}  // namespace

std::string_view sniff_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() < 3) return "application/octet-stream";
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() < 4) return "application/octet-stream";
  if (b.substr(0, 4) == "GIF8") return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF") {
    return b.substr(8, 4) == "WEBP" ? "image/webp" : "application/octet-stream";
  }
  return "application/octet-stream";
}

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
  // The upload is written whole into a work folder of its own and read by
  // FFmpeg as the slate will read it; only a picture that reads is renamed
  // over the one the slate shows now. A failed upload leaves that picture.
  auto body = std::make_shared<std::string>(std::move(request.body()));
  const std::optional<std::string> decoder = slate_picture_decoder(*body);
  const auto path = slate_image_path(state.data_folder);
  auto folder = std::make_shared<std::optional<SlateWorkFolder>>();
  auto stage = [data_folder = state.data_folder, body, folder]() -> Expected<std::filesystem::path, std::string> {
    auto made = SlateWorkFolder::make(data_folder);
    if (!made) return unexpected(made.error().message());
    folder->emplace(std::move(*made));
    const auto candidate = (*folder)->path() / "upload.png";
    if (auto written = write_file_atomically(candidate, *body); !written) return unexpected(written.error().message());
    return candidate;
  };
  // The folder goes on the pool as well: its removal touches the disk.
  auto drop = [folder] { folder->reset(); };
  const auto io_failure = [](const std::string& text) { return ApiError(ConfigError::io(text)).to_response(); };

  const Expected<std::filesystem::path, std::string> staged = co_await on_disk(state, std::move(stage));
  if (!staged) {
    co_await run_blocking(*state.blocking_pool, drop);
    co_return io_failure(staged.error());
  }

  const std::optional<SlatePictureProblem> problem =
      co_await slate_picture_problem(state.data_folder, *staged, decoder, state.slate_check_limit);
  if (problem) {
    co_await run_blocking(*state.blocking_pool, drop);
    const std::string text = "The slate picture was not changed: " + problem->text + ".";
    // Only a file that does not decode is the client's to mend; a check that
    // could not be made may succeed when the upload is sent again.
    const ApiError error = problem->kind == SlatePictureProblem::Kind::unreadable ? ApiError::unprocessable(text)
                                                                                   : ApiError::unavailable(text);
    co_return error.to_response();
  }

  auto install = [candidate = *staged, path, folder]() -> Expected<void, std::string> {
    std::error_code ec;
    std::filesystem::rename(candidate, path, ec);
    folder->reset();
    if (ec) return unexpected(ec.message());
    return {};
  };
  const Expected<void, std::string> installed = co_await on_disk(state, std::move(install));
  if (!installed) co_return io_failure(installed.error());
  restart_slate(state);
  co_return no_content();
}

boost::asio::awaitable<HttpResponse> delete_slate_image(AppState state) {
  auto write = [data_folder = state.data_folder] { return write_default_slate_image(data_folder); };
  const Expected<void, std::string> written = co_await on_disk(state, std::move(write));
  if (!written) co_return ApiError(ConfigError::io(written.error())).to_response();
  restart_slate(state);
  co_return no_content();
}

boost::asio::awaitable<HttpResponse> get_thumbnail(AppState state, std::string id) {
  if (!is_thumbnail_id(id)) co_return make_response(http::status::not_found);
  // A frozen frame, or one an earlier run left, is not served as if it were
  // the feed: the dashboard then shows that it has no picture.
  auto current = [freshness = state.thumbnails.freshness()](auto written, auto now) {
    return freshness.is_current(written, now);
  };
  co_return co_await serve_file(state, state.thumbnails.dir / (id + ".jpg"), false, current);
}

}  // namespace vantorelle
