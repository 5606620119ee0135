#include "srt_relay/slate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>
#include <thread>

#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"
#include "support/async_fixture.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupCapture;
using testing::relay_ffmpeg_children;

std::size_t line_count(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  const std::string text = test::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every relay child alive now ends by itself (others may start in the
// meantime): one that hangs on is still there when the wait gives up.
bool children_end_soon() {
  const auto before = relay_ffmpeg_children();
  return testing::AsyncTest::eventually([&] {
    for (const auto& now : testing::live_children()) {
      for (const auto& then : before) {
        if (now.pid == then.pid) return false;
      }
    }
    return true;
  });
}

// The system clock's times, in nanoseconds, that the counting script wrote.
std::vector<long long> start_times(const fs::path& file) {
  std::vector<long long> times;
  if (!fs::exists(file)) return times;
  std::istringstream lines(test::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stoll(line));
  }
  return times;
}

// The relay child that sends the slate, once it has opened its output; the
// encoder that runs before it (for many seconds on a loaded machine) is not
// it.
std::optional<testing::ChildInfo> sending_child() {
  std::optional<testing::ChildInfo> found;
  testing::AsyncTest::eventually(
      [&] {
        for (const auto& kid : relay_ffmpeg_children()) {
          if (!testing::udp_ports_of(kid.pid).empty()) found = kid;
        }
        return found.has_value();
      },
      60s);
  return found;
}

// The UDP ports of the sending child: what the slate sends, as opposed to
// anything else on the group.
GroupCapture::Senders senders() {
  const auto sender = sending_child();
  return sender ? testing::udp_ports_of(sender->pid) : GroupCapture::Senders{};
}

class SlateTest : public testing::AsyncTest {
 protected:
  void SetUp() override { fs::create_directories(work); }

  void TearDown() override {
    task.abort();
    EXPECT_TRUE(task.wait_finished_for(10s));
    EXPECT_TRUE(relay_ffmpeg_children().empty());
  }

  void start() { task = spawn_task(io.get_executor(), "slate", slate_generator(data_dir())); }

  // The real FFmpeg behind a script that writes down when it starts.
  void install_counting_ffmpeg() {
    const fs::path program = data_dir() / kTransportsExeName;
    test::write_file(program, "#!/bin/sh\ndate +%s%N >> '" + starts.string() + "'\nexec ffmpeg \"$@\"\n");
    ::chmod(program.c_str(), 0755);
  }

  test::ScopedProgramData data;
  fs::path work = data.base() / "work";
  fs::path picture = data_dir() / "slate-image.png";
  fs::path starts = work / "starts";
  TaskHandle task;
};

struct Rgb {
  int r, g, b;
};

Rgb pixel(const std::string& frame, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * 1920 + static_cast<std::size_t>(x)) * 3;
  return {static_cast<unsigned char>(frame[at]), static_cast<unsigned char>(frame[at + 1]),
          static_cast<unsigned char>(frame[at + 2])};
}

bool is_black(Rgb p) { return p.r < 40 && p.g < 40 && p.b < 40; }
bool is_red(Rgb p) { return p.r > 200 && p.g < 60 && p.b < 60; }

TEST_F(SlateTest, SquarePictureComesOutAsFullHdH264At25FpsBetweenBlackBars) {
  testing::write_png(picture, 1080, 1080, "red");
  GroupCapture capture(MulticastGroup::slate());
  start();

  // The sender sends the encoded second from a folder of its own, which
  // goes when the slate stops.
  const auto sender = sending_child();
  ASSERT_TRUE(sender);
  const GroupCapture::Senders slate = testing::udp_ports_of(sender->pid);
  const auto& argv = sender->argv;
  const auto input = std::find(argv.begin(), argv.end(), "-i");
  ASSERT_NE(input, argv.end());
  ASSERT_NE(input + 1, argv.end());
  const fs::path loop_file = *(input + 1);
  std::vector<std::string> want{resolve_transports_exe(data_dir())};
  const auto args = slate_loop_args(loop_file.string(), fabric_output_url(MulticastGroup::slate()));
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(argv, want);
  EXPECT_EQ(fs::status(loop_file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Read the capture until it holds a key frame (the first one, unless a
  // loaded machine lost it; then the next, 10 s on).
  const fs::path ts = work / "slate.ts";
  std::string streams;
  ASSERT_TRUE(eventually(
      [&] {
        capture.save(ts, slate);
        streams = testing::probe_streams(ts);
        return streams.find("codec_name=h264|codec_type=video|width=1920|height=1080|pix_fmt=yuv420p|"
                            "r_frame_rate=25/1") != std::string::npos;
      },
      40s))
      << streams << " from " << capture.count(slate) << " datagrams";
  EXPECT_EQ(streams.find("codec_type=audio"), std::string::npos) << streams;
  for (const auto& d : capture.datagrams(slate)) {
    ASSERT_LE(d.size(), 1316u);
    ASSERT_EQ(d.size() % 188, 0u);
  }

  // 1080 pixels of picture in the middle, 420 of black on either side.
  const auto decoded = testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", ts.string(),
                                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(decoded.out.size(), 1920u * 1080u * 3u);
  for (int x : {0, 200, 410, 1510, 1700, 1919}) EXPECT_TRUE(is_black(pixel(decoded.out, x, 540))) << x;
  for (int x : {430, 960, 1490}) EXPECT_TRUE(is_red(pixel(decoded.out, x, 540))) << x;
  for (int y : {0, 1079}) EXPECT_TRUE(is_red(pixel(decoded.out, 960, y))) << y;
  EXPECT_TRUE(test::log_lines().empty());
  task.abort();
  ASSERT_TRUE(task.wait_finished_for(10s));
  EXPECT_FALSE(fs::exists(loop_file.parent_path()));
}

// x264's default put a key frame only every 10 s, so a station
// falling back to the slate could show nothing for that long. A receiver
// joining the group at any moment must get a key frame within a second.
TEST_F(SlateTest, AReceiverJoiningAtAnyMomentDecodesAPictureWithinASecond) {
  testing::write_png(picture, 1280, 720, "red");
  start();
  ASSERT_TRUE(eventually([] { return relay_ffmpeg_children().size() == 1; }));
  const GroupCapture::Senders slate = senders();
  // Join late, at no particular frame: this pause only places the join.
  std::this_thread::sleep_for(1700ms);
  GroupCapture capture(MulticastGroup::slate());
  const fs::path ts = work / "joined.ts";
  std::string probed;
  std::vector<double> times, keys;
  // Captured until it holds 3 s and more at 25 fps.
  ASSERT_TRUE(eventually(
      [&] {
        capture.save(ts, slate);
        probed = testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts_time,flags", "-of", "csv=p=0", ts.string()})
                     .out;
        times.clear();
        keys.clear();
        std::istringstream lines(probed);
        for (std::string line; std::getline(lines, line);) {
          const auto comma = line.find(',');
          if (comma == std::string::npos || line.substr(0, comma) == "N/A") continue;
          const double t = std::stod(line.substr(0, comma));
          times.push_back(t);
          if (line.find('K', comma) != std::string::npos) keys.push_back(t);
        }
        return times.size() >= 75 && keys.size() >= 3;
      },
      40s, 500ms))
      << probed;
  const double first = *std::min_element(times.begin(), times.end());
  EXPECT_LE(keys.front() - first, 1.05) << "the first picture came late";
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 1.05) << probed;

  // And it decodes: the first picture after the join is whole.
  const auto decoded = testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", ts.string(),
                                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(decoded.out.size(), 1920u * 1080u * 3u);
}

TEST_F(SlateTest, PicturesOfEveryKindAnUploadMayHoldGoOnAirUnderThePngName) {
  // An operator's JPEG (or GIF, or WebP) is stored as slate-image.png: the
  // slate reads it by what it holds, not by its name.
  for (const char* kind : {"jpg", "gif", "webp"}) {
    SCOPED_TRACE(kind);
    const fs::path made = work / (std::string("picture.") + kind);
    testing::write_png(made, 640, 360, "green");
    fs::copy_file(made, picture, fs::copy_options::overwrite_existing);
    GroupCapture capture(MulticastGroup::slate());
    start();
    const GroupCapture::Senders slate = senders();
    EXPECT_TRUE(eventually([&] { return capture.count(slate) > 0; }, 20s));
    task.abort();
    ASSERT_TRUE(task.wait_finished_for(10s));
  }
  EXPECT_TRUE(test::log_lines().empty());
}

TEST_F(SlateTest, UnreadablePictureIsRetriedEveryTwoSecondsUntilAPictureIsThere) {
  install_counting_ffmpeg();
  testing::write_png(work / "good.png", 640, 480, "blue");
  const std::string good = test::read_file(work / "good.png");
  start();

  // Each kind of unreadable picture ends FFmpeg at once and the next one
  // starts 2 s later: never a busy loop and never a child that hangs on to
  // the picture.
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"missing", [&] { fs::remove(picture); }},
      {"not a picture", [&] { test::write_file(picture, "not a picture"); }},
      {"truncated", [&] { test::write_file(picture, good.substr(0, 300)); }},
  };
  for (const auto& c : cases) {
    c.make();
    const std::size_t before = start_times(starts).size();
    std::vector<long long> times;
    ASSERT_TRUE(eventually(
        [&] {
          times = start_times(starts);
          return times.size() >= before + 2;
        },
        20s))
        << c.what;
    for (std::size_t i = std::max<std::size_t>(before, 1); i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 1'900'000'000LL) << c.what << ": started again before the 2 s pause";
    }
    EXPECT_TRUE(children_end_soon()) << c.what;
  }
  EXPECT_TRUE(test::log_lines().empty());

  // A picture appears: the next start keeps running and feeds the group.
  GroupCapture capture(MulticastGroup::slate());
  test::write_file(picture, good);
  ASSERT_TRUE(eventually([&] { return relay_ffmpeg_children().size() == 1; }));
  const GroupCapture::Senders slate = senders();
  ASSERT_TRUE(eventually([&] { return capture.count(slate) > 0; }, 20s));
  const std::size_t settled = line_count(starts);
  // A child that ended would have been replaced 2 s later: watched a little
  // longer than that, the running one is still the only one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(line_count(starts), settled);
  EXPECT_EQ(relay_ffmpeg_children().size(), 1u);
}

std::vector<fs::path> work_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("slate-work-", 0) == 0 && it->is_directory()) found.push_back(it->path());
  }
  return found;
}

TEST_F(SlateTest, AWorkFolderThatCannotBeMadeIsLoggedAndTriedAgainUntilItCan) {
  // Neither a temporary folder nor the data folder is there to be had: the
  // generator says so and keeps trying instead of ending for the whole run.
  struct NowhereForTemporaries {
    NowhereForTemporaries() {
      if (const char* v = ::getenv("TMPDIR")) saved = v;
      ::setenv("TMPDIR", "/nonexistent/tmp", 1);
    }
    ~NowhereForTemporaries() {
      if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> saved;
  } nowhere;
  const fs::path folder = data.base() / "blocked";
  test::write_file(folder, "a file where the data folder should be");
  GroupCapture capture(MulticastGroup::slate());
  task = spawn_task(io.get_executor(), "slate", slate_generator(folder));

  const std::string line =
      "slate generator failed to make its work folder in " + folder.string() + ": Not a directory";
  ASSERT_TRUE(eventually([&] { return !test::log_lines().empty(); }));
  EXPECT_EQ(test::log_lines().front(), line);
  EXPECT_TRUE(relay_ffmpeg_children().empty());

  fs::remove(folder);
  fs::create_directories(folder);
  testing::write_png(folder / "slate-image.png", 640, 360, "blue");
  const GroupCapture::Senders slate = senders();
  EXPECT_TRUE(eventually([&] { return capture.count(slate) > 0; }, 20s));
  EXPECT_EQ(work_folders(folder).size(), 1u);
}

TEST_F(SlateTest, WorkFoldersLeftByEndedRunsAreRemovedAndOnesInUseKept) {
  testing::write_png(picture, 640, 360, "blue");
  start();
  // Sending: the encoded second is in its folder.
  ASSERT_FALSE(senders().empty());
  const auto live = work_folders(data_dir());
  ASSERT_EQ(live.size(), 1u);

  // What a killed run leaves, and neighbours that only look alike.
  const fs::path stale = data_dir() / "slate-work-Ab3xYz";
  fs::create_directories(stale);
  test::write_file(stale / "slate.ts", "an encoded second");
  const fs::path stale_empty = data_dir() / "slate-work-000000";
  fs::create_directories(stale_empty);
  const fs::path not_a_folder = data_dir() / "slate-work-file";
  test::write_file(not_a_folder, "kept");
  const fs::path unrelated = data_dir() / "slate-workshop";
  fs::create_directories(unrelated);

  EXPECT_EQ(remove_stale_slate_folders(data_dir()), 2u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_empty));
  EXPECT_TRUE(fs::exists(live[0] / "slate.ts"));
  EXPECT_TRUE(fs::exists(not_a_folder));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(relay_ffmpeg_children().size(), 1u);

  // The running generator removes its own when it stops.
  task.abort();
  ASSERT_TRUE(task.wait_finished_for(10s));
  EXPECT_TRUE(work_folders(data_dir()).empty());
}

TEST_F(SlateTest, ProgramThatCannotStartIsLoggedAndTriedAgainEveryTwoSeconds) {
  const fs::path broken = data_dir() / kTransportsExeName;
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  const std::string line = "slate generator failed to spawn ffmpeg (" + broken.string() + "): No such file or directory";
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return test::log_lines().size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  for (const auto& l : test::log_lines()) EXPECT_EQ(l, line);
}

}  // namespace
}  // namespace vantorelle
