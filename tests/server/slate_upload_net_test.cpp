// Replacing the slate picture: only an upload FFmpeg can read as the slate
// reads it takes the place of the picture the slate shows; anything else is
// refused with a reason and leaves that picture as it was. A change never
// takes the slate off air: the old picture stays on until the new one sends.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api_error.hpp"
#include "server/relay_lifecycle.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/transports.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/fabric_peers.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DatagramCollector;
using testing::eventually;

std::string picture(const fs::path& folder, const std::string& name, const std::string& colour) {
  const fs::path file = folder / name;
  const auto made = testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "color=c=" + colour + ":s=320x180", "-frames:v", "1", file.string()});
  if (made.exit_code != 0) throw std::runtime_error("cannot make " + file.string());
  return read_file(file);
}

// Uploads held while they are checked, left anywhere in the data folder.
// The slate makes and removes a work folder of its own there as it starts
// again on the new picture: a look that meets one going is taken again.
std::vector<fs::path> held_uploads(const fs::path& data_folder) {
  std::vector<fs::path> found;
  const bool looked = testing::eventually([&] {
    found.clear();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "upload.png") found.push_back(it->path());
    }
    return !ec;
  });
  EXPECT_TRUE(looked) << "the data folder could not be read";
  return found;
}

// A saturated machine can hold FFmpeg up for more than the gateway's 10 s
// before it has read a picture: the checks here get what such a machine
// needs, so that what they decide is the file's doing alone.
constexpr auto kCheckOnABusyMachine = std::chrono::minutes(2);

TEST(SlateUploadTest, OnlyAPictureTheSlateCanShowReplacesTheOneItShows) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat().with_slate_check_limit(kCheckOnABusyMachine));
  const fs::path slate = api.data_folder() / "slate-image.png";
  const fs::path work = api.data_folder().parent_path().parent_path() / "pictures";
  fs::create_directories(work);
  const std::string png = picture(work, "a.png", "red");
  write_file(slate, picture(work, "first.png", "white"));
  const std::string refused =
      "The slate picture was not changed: the file isn't a PNG, JPEG, GIF or WebP picture that can be read.";

  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"a PNG", png, true},
      // Stored as slate-image.png all the same, and read by its content.
      {"a JPEG", picture(work, "b.jpg", "navy"), true},
      {"a GIF", picture(work, "c.gif", "green"), true},
      {"a WebP picture", picture(work, "d.webp", "blue"), true},
      {"text", "not a picture", false},
      {"nothing", "", false},
      {"a PNG cut short", png.substr(0, 300), false},
      {"a PNG signature and nothing else", png.substr(0, 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = read_file(slate);
    const HttpResponse res = api.request(http::verb::post, "/api/slate-image", c.bytes, "application/octet-stream");
    if (c.taken) {
      EXPECT_EQ(res.result_int(), 204u) << res.body();
      EXPECT_EQ(read_file(slate), c.bytes);
    } else {
      EXPECT_EQ(res.result_int(), 422u);
      EXPECT_EQ(res.body(), error_body(refused));
      EXPECT_EQ(read_file(slate), before);
    }
    EXPECT_TRUE(held_uploads(api.data_folder()).empty());
  }
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

// a valid picture was refused with 422, as if the file were at fault, when
// a busy machine kept FFmpeg from reading it in time. A check that could
// not be made is the gateway's condition: 503, the picture on air kept, the
// upload not held, so that the same file may simply be sent again.
TEST(SlateUploadTest, ACheckThatCouldNotBeMadeIsTheGatewaysConditionAndChangesNothing) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat().with_slate_check_limit(1s));
  const fs::path slate = api.data_folder() / "slate-image.png";
  const fs::path work = api.data_folder().parent_path().parent_path() / "pictures";
  fs::create_directories(work);
  const std::string upload = picture(work, "a.png", "red");
  write_file(slate, picture(work, "first.png", "white"));
  const fs::path program = api.data_folder() / std::string(kTransportsExeName);

  struct Case {
    const char* what;
    std::string script;
    std::string reason;
  } cases[] = {
      {"FFmpeg still reading when the time is up", "#!/bin/sh\nexec sleep 600\n",
       "reading the file took longer than 1 s"},
      {"FFmpeg that cannot start", "#!/nonexistent/interpreter\n",
       "couldn't start ffmpeg (" + program.string() + ") to check the file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(program, c.script);
    ::chmod(program.c_str(), 0755);
    const std::string before = read_file(slate);
    const HttpResponse res = api.request(http::verb::post, "/api/slate-image", upload, "application/octet-stream");
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res.body(), error_body("The slate picture was not changed: " + c.reason + "."));
    EXPECT_EQ(read_file(slate), before);
    EXPECT_TRUE(held_uploads(api.data_folder()).empty());
  }
  // The check's child went with its time.
  EXPECT_TRUE(testing::live_children().empty());
}

// The loop files of the slate's loopers running now: one per picture on its
// way to the air or on it.
std::vector<std::string> looper_files() {
  std::vector<std::string> files;
  for (const auto& child : testing::relay_ffmpeg_children()) {
    const auto& argv = child.argv;
    if (std::find(argv.begin(), argv.end(), "-stream_loop") == argv.end()) continue;
    const auto input = std::find(argv.begin(), argv.end(), "-i");
    if (input != argv.end() && input + 1 != argv.end()) files.push_back(*(input + 1));
  }
  return files;
}

// The colour (red, green, blue) in the middle of the first picture decoded
// from a capture; none when nothing decodes.
std::optional<std::array<int, 3>> middle_colour(const fs::path& capture) {
  const auto decoded = testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", capture.string(),
                                             "-frames:v", "1", "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt",
                                             "rgb24", "-"});
  if (decoded.out.size() != 16u * 9u * 3u) return std::nullopt;
  const std::size_t at = (4u * 16u + 8u) * 3u;
  return std::array<int, 3>{static_cast<unsigned char>(decoded.out[at]), static_cast<unsigned char>(decoded.out[at + 1]),
                            static_cast<unsigned char>(decoded.out[at + 2])};
}

// A station falling back to the slate, or a site's return feed with nothing
// routed back, used to get nothing at all from a picture change until the
// new picture had been encoded and its looper had started: seconds on a
// busy machine. Here each of the two takes 3 s longer than FFmpeg alone
// needs, as under load.
TEST(SlateUploadTest, ThePictureOnAirStaysUntilTheNewOneSendsThenSwitchesWithoutAGap) {
  Source site;
  site.id = "site-1";
  site.index = 1;
  site.name = "Van";
  MatrixState stored;
  stored.remote_sites[site.id] = site;
  ApiHarnessOptions options;
  options.stored_config = stored;
  ApiHarness api(options.without_heartbeat());
  const fs::path slate = api.data_folder() / "slate-image.png";
  const fs::path work = api.data_folder().parent_path().parent_path() / "pictures";
  fs::create_directories(work);
  write_file(slate, picture(work, "first.png", "red"));
  const fs::path program = api.data_folder() / std::string(kTransportsExeName);
  write_file(program,
             "#!/bin/sh\ncase \" $* \" in *\" libx264 \"*|*\" -stream_loop \"*) sleep 3 ;; esac\nexec ffmpeg \"$@\"\n");
  ::chmod(program.c_str(), 0755);

  // Two receivers: the slate group itself, and a site calling for its
  // return feed (as decoders do, through srt-live-transmit).
  auto group = DatagramCollector::join(MulticastGroup::slate());
  auto feed = DatagramCollector::bind_loopback();
  start_background_services(api.state());
  testing::PeerProcess receiver({"srt-live-transmit", "-q", "-loglevel:fatal",
                                 "srt://127.0.0.1:5000?streamid=return_site_1",
                                 "udp://127.0.0.1:" + std::to_string(feed->port())});
  ASSERT_TRUE(eventually([&] { return group->count() >= 50 && feed->count() >= 50; }, 60s))
      << group->count() << " on the group, " << feed->count() << " on the return feed\n" << log_text();

  const auto any_since = [](const DatagramCollector& c, testing::SteadyTime t) {
    const auto all = c.arrivals();
    return std::any_of(all.begin(), all.end(), [&](const testing::Arrival& a) { return a.queued >= t; });
  };
  struct Change {
    const char* what;
    http::verb method;
    std::string body;
    // The new picture's colour, where the test knows it.
    std::optional<std::array<int, 3>> colour;
  } changes[] = {
      {"an upload", http::verb::post, picture(work, "second.png", "blue"), std::array<int, 3>{0, 0, 255}},
      {"a reset to the built-in picture", http::verb::delete_, "", std::nullopt},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const auto before = looper_files();
    ASSERT_EQ(before.size(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    const HttpResponse res = api.request(change.method, "/api/slate-image", change.body, "application/octet-stream");
    ASSERT_EQ(res.result_int(), 204u) << res.body();

    // The new picture's looper alone, the old one ended: from here on the
    // group carries the new picture. Watched for a second and a half more.
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = looper_files();
          return now.size() == 1 && now != before;
        },
        60s))
        << log_text();
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return any_since(*group, switched + 1500ms) && any_since(*feed, switched + 1500ms); },
                           30s));

    // Off air for either slow step, the slate would have been silent for
    // 3 s at least, whatever the machine's load; a busy one holds up the
    // old looper for a moment now and then, well short of that.
    EXPECT_LT(testing::longest_gap(group->arrivals(), asked), 3s);
    EXPECT_LT(testing::longest_gap(feed->arrivals(), asked), 3s);
    if (change.colour) {
      const fs::path capture = work / "after.ts";
      std::string bytes;
      for (const auto& d : group->received()) {
        if (d.queued >= switched) bytes += d.bytes;
      }
      write_file(capture, bytes);
      const auto seen = middle_colour(capture);
      ASSERT_TRUE(seen.has_value());
      for (int i = 0; i < 3; ++i) EXPECT_NEAR((*seen)[i], (*change.colour)[i], 40) << i;
    }
  }
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace vantorelle::test
