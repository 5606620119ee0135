#include "srt_relay/slate.hpp"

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

}  // namespace

std::vector<std::string> slate_args(const std::string& picture, const std::string& output_url) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  // A picture FFmpeg cannot decode must end the child, so that the loop
  // tries again later: left to itself FFmpeg keeps looping over a picture
  // it cannot decode at full CPU and never exits, and the pipe demuxer it
  // picks for a .png file hangs on a truncated one. "-xerror" ends it at the
  // first decoding error, "-f image2" hands the whole file to the decoder,
  // and "-pattern_type none" keeps image2 from reading '%' or '[' in the
  // data folder's path as a sequence or glob pattern.
  for (const char* a : {"-xerror", "-re", "-loop", "1", "-f", "image2", "-pattern_type", "none", "-i"}) {
    args.emplace_back(a);
  }
  args.push_back(picture);
  // A key frame every second (25 frames), not x264's default of every
  // 250: a station that falls back to the slate, or a return feed that
  // starts, shows a picture within a second instead of up to ten.
  for (const char* a : {"-vf", "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black",
                        "-r", "25", "-c:v", "libx264", "-preset", "veryfast", "-tune", "stillimage", "-g", "25",
                        "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-f", "mpegts"}) {
    args.emplace_back(a);
  }
  args.push_back(output_url);
  return args;
}

asio::awaitable<void> slate_generator(std::filesystem::path data_folder) {
  const std::string output_url = fabric_output_url(MulticastGroup::slate());
  const std::string program = resolve_transports_exe(data_folder);
  for (;;) {
    {
      // The data folder is made again when it has gone missing.
      std::error_code ignored;
      std::filesystem::create_directories(data_folder, ignored);
      const std::string picture = (data_folder / kPictureName).string();
      auto spawned = ChildProcess::spawn(program, slate_args(picture, output_url));
      if (!spawned) {
        std::string message = "slate generator failed to spawn ffmpeg (" + program + "): ";
        message += spawned.error().message();
        append_log(message);
      } else {
        ChildProcess child = std::move(*spawned);
        co_await await_child_exit(child);
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vantorelle
