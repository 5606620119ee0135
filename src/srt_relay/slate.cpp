#include "srt_relay/slate.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/expected.hpp"
#include "common/log.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;

namespace {

constexpr auto kRestartDelay = std::chrono::seconds(2);
constexpr const char* kPictureName = "slate-image.png";

void log_spawn_failure(const std::string& program, const std::error_code& error) {
  std::string message = "slate generator failed to spawn ffmpeg (" + program + "): ";
  message += error.message();
  append_log(message);
}

}  // namespace

namespace {

constexpr std::string_view kWorkFolderPrefix = "slate-work-";

// Logs a failure the first time and then, while the same one goes on, once
// a minute with how often it came meanwhile: the generator tries every 2 s.
class RepeatedLine {
 public:
  void log(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (line == last_ && now - logged_at_ < kRepeatedLineEvery) {
      ++repeated_;
      return;
    }
    std::string text = line;
    if (line == last_ && repeated_ > 0) text += " (" + std::to_string(repeated_) + " more times since the last line)";
    append_log(text);
    last_ = line;
    logged_at_ = now;
    repeated_ = 0;
  }
  void clear() { last_.clear(); }

 private:
  static constexpr auto kRepeatedLineEvery = std::chrono::minutes(1);
  std::string last_;
  std::chrono::steady_clock::time_point logged_at_;
  std::uint64_t repeated_ = 0;
};

}  // namespace

Expected<SlateWorkFolder, std::error_code> SlateWorkFolder::make(const std::filesystem::path& data_folder) {
  std::string pattern = (data_folder / kWorkFolderPrefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(std::error_code(errno, std::system_category()));
  SlateWorkFolder folder;
  folder.path_ = pattern;
  folder.lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.lock_ < 0 || ::flock(folder.lock_, LOCK_EX | LOCK_NB) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  return folder;
}

SlateWorkFolder::SlateWorkFolder(SlateWorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}

SlateWorkFolder::~SlateWorkFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

std::optional<std::string> slate_picture_decoder(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "mjpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

namespace {

// How the slate's FFmpeg reads the picture: whole, as one image, by the
// decoder its first bytes call for (the file is slate-image.png whatever it
// holds, and by that name alone FFmpeg would take a JPEG for a broken PNG).
// A picture it cannot decode must end the child, so that the loop tries
// again later: left to itself FFmpeg keeps looping over a picture it cannot
// decode at full CPU and never exits, and the pipe demuxer it picks for a
// .png file hangs on a truncated one. "-xerror" ends it at the first
// decoding error, "-f image2" hands the whole file to the decoder, and
// "-pattern_type none" keeps image2 from reading '%' or '[' in the data
// folder's path as a sequence or glob pattern.
void add_picture_input(std::vector<std::string>& args, const std::string& picture,
                       const std::optional<std::string>& decoder, bool loop) {
  args.emplace_back("-xerror");
  if (loop) {
    args.emplace_back("-loop");
    args.emplace_back("1");
  }
  for (const char* a : {"-f", "image2", "-pattern_type", "none"}) args.emplace_back(a);
  if (decoder) {
    args.emplace_back("-c:v");
    args.push_back(*decoder);
  }
  args.emplace_back("-i");
  args.push_back(picture);
}

// The picture's first bytes, enough to tell its kind; empty when it cannot
// be read.
std::string picture_head(const std::filesystem::path& picture) {
  std::string head(12, '\0');
  const int fd = ::open(picture.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

}  // namespace

std::size_t remove_stale_slate_folders(const std::filesystem::path& data_folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kWorkFolderPrefix, 0) != 0) continue;
    std::error_code type_error;
    if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running generator (this run's, or another copy's) when the
    // lock is taken; removed while this side holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      if (std::filesystem::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::vector<std::string> slate_encode_args(const std::string& picture, const std::string& loop_file,
                                           const std::optional<std::string>& decoder) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  args.emplace_back("-y");
  add_picture_input(args, picture, decoder, /*loop=*/true);
  // One second: 25 frames that start with a key frame, so that the loop
  // has a key frame every second (x264's default is every 250 frames) and a
  // station that falls back to the slate shows a picture within a second.
  // No B-frames, so that each pass decodes on its own.
  for (const char* a : {"-vf", "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black",
                        "-r", "25", "-frames:v", "25", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                        "stillimage", "-bf", "0", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt",
                        "yuv420p", "-f", "mpegts"}) {
    args.emplace_back(a);
  }
  args.push_back(loop_file);
  return args;
}

std::vector<std::string> slate_loop_args(const std::string& loop_file, const std::string& output_url) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  for (const char* a : {"-re", "-stream_loop", "-1", "-i"}) args.emplace_back(a);
  args.push_back(loop_file);
  for (const char* a : {"-c", "copy", "-f", "mpegts"}) args.emplace_back(a);
  args.push_back(output_url);
  return args;
}

std::vector<std::string> slate_check_args(const std::string& picture, const std::optional<std::string>& decoder) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  add_picture_input(args, picture, decoder, /*loop=*/false);
  for (const char* a : {"-frames:v", "1", "-f", "null", "-"}) args.emplace_back(a);
  return args;
}

asio::awaitable<std::optional<std::string>> slate_picture_problem(std::filesystem::path data_folder,
                                                                  std::filesystem::path picture,
                                                                  std::optional<std::string> decoder,
                                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::string program = resolve_transports_exe(data_folder);
  auto spawned = spawn_transports(program, data_folder, slate_check_args(picture.string(), decoder));
  if (!spawned) co_return "couldn't start ffmpeg (" + program + ") to check the file: " + spawned.error().message();
  // Owned here: a check that runs out of time, or is abandoned, kills it.
  ChildProcess child = std::move(*spawned);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (child.async_wait_exit() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return "reading the file took longer than " + std::to_string(limit.count() / 1000) + " s";
  }
  if (!std::get<0>(outcome).success()) {
    co_return std::string("the file isn't a PNG, JPEG, GIF or WebP picture that can be read");
  }
  co_return std::nullopt;
}

asio::awaitable<void> slate_generator(std::filesystem::path data_folder) {
  const std::string output_url = fabric_output_url(MulticastGroup::slate());
  std::string program = resolve_transports_exe(data_folder);
  RepeatedLine folder_failures;
  for (;;) {
    {
      // The data folder is made again when it has gone missing.
      std::error_code ignored;
      std::filesystem::create_directories(data_folder, ignored);
      const std::string picture = (data_folder / kPictureName).string();
      auto work = SlateWorkFolder::make(data_folder);
      if (!work) {
        folder_failures.log("slate generator failed to make its work folder in " + data_folder.string() + ": " +
                            work.error().message());
      } else {
        folder_failures.clear();
        const std::string loop_file = (work->path() / "slate.ts").string();
        // The picture is encoded once, for a second, and that second is sent
        // over and over: the slate costs next to nothing while it runs.
        bool encoded = false;
        const auto decoder = slate_picture_decoder(picture_head(picture));
        auto encoder = spawn_transports(program, data_folder, slate_encode_args(picture, loop_file, decoder));
        if (!encoder) {
          log_spawn_failure(program, encoder.error());
        } else {
          ChildProcess child = std::move(*encoder);
          co_await await_child_exit(child);
          const auto status = child.try_wait();
          encoded = status && *status && (*status)->success();
        }
        if (encoded) {
          auto spawned = spawn_transports(program, data_folder, slate_loop_args(loop_file, output_url));
          if (!spawned) {
            log_spawn_failure(program, spawned.error());
          } else {
            ChildProcess child = std::move(*spawned);
            co_await await_child_exit(child);
          }
        }
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vantorelle
