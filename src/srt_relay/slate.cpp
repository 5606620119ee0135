#include "srt_relay/slate.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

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

// A work folder for the encoded slate, in the data folder, removed with the
// object. It stays locked while it is in use: a folder that nobody holds
// locked was left by a run that ended without removing it (a crash, kill -9)
// and is removed at the next start.
class WorkFolder {
 public:
  static Expected<WorkFolder, std::error_code> make(const std::filesystem::path& data_folder) {
    std::string pattern = (data_folder / kWorkFolderPrefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return unexpected(std::error_code(errno, std::system_category()));
    WorkFolder folder;
    folder.path_ = pattern;
    folder.lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.lock_ < 0 || ::flock(folder.lock_, LOCK_EX | LOCK_NB) != 0) {
      return unexpected(std::error_code(errno, std::system_category()));
    }
    return folder;
  }

  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder() = default;

  std::filesystem::path path_;
  int lock_ = -1;
};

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

std::vector<std::string> slate_encode_args(const std::string& picture, const std::string& loop_file) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  // A picture FFmpeg cannot decode must end the child, so that the loop
  // tries again later: left to itself FFmpeg keeps looping over a picture
  // it cannot decode at full CPU and never exits, and the pipe demuxer it
  // picks for a .png file hangs on a truncated one. "-xerror" ends it at the
  // first decoding error, "-f image2" hands the whole file to the decoder,
  // and "-pattern_type none" keeps image2 from reading '%' or '[' in the
  // data folder's path as a sequence or glob pattern.
  for (const char* a : {"-y", "-xerror", "-loop", "1", "-f", "image2", "-pattern_type", "none", "-i"}) {
    args.emplace_back(a);
  }
  args.push_back(picture);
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

asio::awaitable<void> slate_generator(std::filesystem::path data_folder) {
  const std::string output_url = fabric_output_url(MulticastGroup::slate());
  const std::string program = resolve_transports_exe(data_folder);
  RepeatedLine folder_failures;
  for (;;) {
    {
      // The data folder is made again when it has gone missing.
      std::error_code ignored;
      std::filesystem::create_directories(data_folder, ignored);
      const std::string picture = (data_folder / kPictureName).string();
      auto work = WorkFolder::make(data_folder);
      if (!work) {
        folder_failures.log("slate generator failed to make its work folder in " + data_folder.string() + ": " +
                            work.error().message());
      } else {
        folder_failures.clear();
        const std::string loop_file = (work->path() / "slate.ts").string();
        // The picture is encoded once, for a second, and that second is sent
        // over and over: the slate costs next to nothing while it runs.
        bool encoded = false;
        auto encoder = ChildProcess::spawn(program, slate_encode_args(picture, loop_file));
        if (!encoder) {
          log_spawn_failure(program, encoder.error());
        } else {
          ChildProcess child = std::move(*encoder);
          co_await await_child_exit(child);
          const auto status = child.try_wait();
          encoded = status && *status && (*status)->success();
        }
        if (encoded) {
          auto spawned = ChildProcess::spawn(program, slate_loop_args(loop_file, output_url));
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
