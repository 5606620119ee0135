#include "srt_relay/slate.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A folder of the process's own for the encoded slate, removed with it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorelle-slate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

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
  std::string program = resolve_transports_exe(data_folder);
  const PrivateFolder work;
  const std::string loop_file = (work.path() / "slate.ts").string();
  for (;;) {
    {
      // The data folder is made again when it has gone missing.
      std::error_code ignored;
      std::filesystem::create_directories(data_folder, ignored);
      const std::string picture = (data_folder / kPictureName).string();
      // The picture is encoded once, for a second, and that second is sent
      // over and over: the slate costs next to nothing while it runs.
      bool encoded = false;
      auto encoder = spawn_transports(program, data_folder, slate_encode_args(picture, loop_file));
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
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vantorelle
