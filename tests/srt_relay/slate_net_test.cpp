#include "srt_relay/slate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupCapture;
using testing::relay_ffmpeg_children;
using test::file_line_count;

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

// How long the slate may take to go on air: FFmpeg encodes a second of
// full HD before its looper sends, which a saturated machine can hold up for
// tens of seconds.
constexpr auto kEncodingOnABusyMachine = 60s;

// The ports the slate is heard from on the group, once it is heard: the
// generator's own sender (its looper sends to the generator, not to the
// group), as opposed to anything else on the group.
GroupCapture::Senders on_air(const GroupCapture& capture) {
  GroupCapture::Senders ports;
  testing::AsyncTest::eventually([&] {
    ports = capture.senders();
    return !ports.empty();
  }, kEncodingOnABusyMachine);
  return ports;
}

// The loop files of the loopers running now, one per picture on its way to
// the air or on it.
std::vector<std::string> looper_files() {
  std::vector<std::string> files;
  for (const auto& child : relay_ffmpeg_children()) {
    const auto& argv = child.argv;
    if (std::find(argv.begin(), argv.end(), "-stream_loop") == argv.end()) continue;
    const auto input = std::find(argv.begin(), argv.end(), "-i");
    if (input != argv.end() && input + 1 != argv.end()) files.push_back(*(input + 1));
  }
  return files;
}

class SlateTest : public testing::AsyncTest {
 protected:
  void SetUp() override { fs::create_directories(work); }

  void TearDown() override {
    task.abort();
    EXPECT_TRUE(task.wait_finished_for(10s));
    EXPECT_TRUE(relay_ffmpeg_children().empty());
  }

  void start() { task = spawn_task(io.get_executor(), "slate", slate_generator(data_dir(), changes)); }

  // The real FFmpeg behind a script that writes down when it starts, and
  // that takes `delay` seconds longer to encode a picture and to start a
  // looper, as a busy machine does.
  void install_counting_ffmpeg(const std::string& delay = "0") {
    const fs::path program = data_dir() / kTransportsExeName;
    test::write_file(program, "#!/bin/sh\ndate +%s%N >> '" + starts.string() + "'\ncase \" $* \" in *\" libx264 \"*|*\" -stream_loop \"*) sleep " +
                                  delay + " ;; esac\nexec ffmpeg \"$@\"\n");
    ::chmod(program.c_str(), 0755);
  }

  // The start times written so far, once there are at least `count` (fewer
  // when the wait gives up).
  std::vector<long long> starts_once(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::vector<long long> times;
    eventually(
        [&] {
          times = start_times(starts);
          return times.size() >= count;
        },
        limit);
    return times;
  }

  // Starts the generator on a picture and waits until it is on air, heard
  // on `capture`; `looper` is then its one FFmpeg child.
  void put_on_air(const GroupCapture& capture, pid_t& looper) {
    testing::write_png(picture, 320, 180, "red");
    start();
    ASSERT_FALSE(on_air(capture).empty());
    const auto kids = relay_ffmpeg_children();
    ASSERT_EQ(kids.size(), 1u);
    looper = kids[0].pid;
  }

  // Replaces the picture as an upload does: whole, then the generator told.
  void change_picture(const std::string& bytes) {
    const fs::path staged = work / "staged.png";
    test::write_file(staged, bytes);
    fs::rename(staged, picture);
    changes->picture_changed();
  }

  test::ScopedProgramData data;
  fs::path work = data.base() / "work";
  fs::path picture = data_dir() / "slate-image.png";
  fs::path starts = work / "starts";
  std::shared_ptr<SlateChanges> changes = std::make_shared<SlateChanges>(io.get_executor());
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

  const GroupCapture::Senders slate = on_air(capture);
  ASSERT_EQ(slate.size(), 1u);
  // The looper sends the encoded second from a folder of its own, which
  // goes when the slate stops, to a loopback port of the generator's, from
  // the port the generator chose for it.
  const auto kids = relay_ffmpeg_children();
  ASSERT_EQ(kids.size(), 1u);
  const auto& argv = kids[0].argv;
  const auto input = std::find(argv.begin(), argv.end(), "-i");
  ASSERT_NE(input, argv.end());
  ASSERT_NE(input + 1, argv.end());
  const fs::path loop_file = *(input + 1);
  std::smatch url;
  const std::regex form(R"(udp://127\.0\.0\.1:(\d+)\?pkt_size=1316&localaddr=127\.0\.0\.1&localport=(\d+))");
  ASSERT_TRUE(std::regex_match(argv.back(), url, form)) << argv.back();
  const auto port = static_cast<std::uint16_t>(std::stoi(url[1].str()));
  const auto from_port = static_cast<std::uint16_t>(std::stoi(url[2].str()));
  std::vector<std::string> want{resolve_transports_exe(data_dir())};
  const auto args = slate_loop_args(loop_file.string(), slate_looper_url(port, from_port));
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(argv, want);
  EXPECT_EQ(testing::udp_ports_of(kids[0].pid), GroupCapture::Senders{from_port});
  EXPECT_EQ(fs::status(loop_file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing but the looper gets onto the group that way: a datagram sent to
  // the generator's port from elsewhere is never passed on.
  {
    boost::asio::io_context io_stranger;
    boost::asio::ip::udp::socket stranger(io_stranger, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string junk(1316, 'J');
    stranger.send_to(boost::asio::buffer(junk), {boost::asio::ip::address_v4::loopback(), port});
    const std::size_t heard = capture.count();
    ASSERT_TRUE(eventually([&] { return capture.count() >= heard + 50; }, 20s));
    for (const auto& d : capture.datagrams()) ASSERT_NE(d, junk);
  }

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
  ASSERT_TRUE(eventually([] { return looper_files().size() == 1; }, kEncodingOnABusyMachine));
  // Only the slate publishes the group here.
  const GroupCapture::Senders slate;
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
    EXPECT_FALSE(on_air(capture).empty());
    task.abort();
    ASSERT_TRUE(task.wait_finished_for(10s));
  }
  EXPECT_TRUE(test::log_lines().empty()) << test::log_text();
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
    const auto times = starts_once(before + 2);
    ASSERT_GE(times.size(), before + 2) << c.what;
    for (std::size_t i = std::max<std::size_t>(before, 1); i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 1'900'000'000LL) << c.what << ": started again before the 2 s pause";
    }
    EXPECT_TRUE(children_end_soon()) << c.what;
  }
  EXPECT_TRUE(test::log_lines().empty());

  // A picture appears: the next start keeps running and feeds the group.
  GroupCapture capture(MulticastGroup::slate());
  test::write_file(picture, good);
  ASSERT_FALSE(on_air(capture).empty());
  const std::size_t settled = file_line_count(starts);
  // A child that ended would have been replaced 2 s later: watched a little
  // longer than that, the running one is still the only one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(file_line_count(starts), settled);
  EXPECT_EQ(relay_ffmpeg_children().size(), 1u);
}

bool is_blue(Rgb p) { return p.b > 200 && p.r < 60 && p.g < 60; }

// The first picture decoded from the datagrams queued from `since` on.
std::string first_frame_since(const testing::DatagramCollector& collector, testing::SteadyTime since,
                              const fs::path& file) {
  std::string bytes;
  for (const auto& d : collector.received()) {
    if (d.queued >= since) bytes += d.bytes;
  }
  test::write_file(file, bytes);
  return testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-frames:v", "1",
                               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
      .out;
}

bool any_queued_since(const testing::DatagramCollector& collector, testing::SteadyTime t) {
  const auto all = collector.arrivals();
  return std::any_of(all.begin(), all.end(), [&](const testing::Arrival& a) { return a.queued >= t; });
}

// A relay of this process watching the slate group, as slot pushes and
// return feeds do: what the pump hands it, and when.
class WatchingRelay final : public DatagramSink {
 public:
  void received(std::span<const std::span<const std::byte>> datagrams) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (const auto& d : datagrams) arrivals_.push_back({{}, d.size(), {}, now, now});
  }
  void overflowed(std::uint64_t) override {}
  void failed(boost::system::error_code) override {}

  std::vector<testing::Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<testing::Arrival> arrivals_;
};

// A picture change used to take the slate off air until the new picture had
// been encoded and its looper had started, seconds on a busy machine (here
// each of the two takes 3 s longer than FFmpeg alone needs). The old picture
// now stays on until the new one sends; one that cannot be encoded never
// replaces it and is tried again every 2 s, as the slate tries everything,
// unlogged as before.
TEST_F(SlateTest, TheOldPictureStaysOnAirUntilTheNewOneSendsAndOneThatCannotBeEncodedNeverReplacesIt) {
  install_counting_ffmpeg("3");
  testing::write_png(work / "red.png", 640, 360, "red");
  testing::write_png(work / "blue.png", 640, 360, "blue");
  test::write_file(picture, test::read_file(work / "red.png"));
  auto group = testing::DatagramCollector::join(MulticastGroup::slate());
  auto relay = std::make_shared<WatchingRelay>();
  auto watch = watch_group(datagram_pump(io.get_executor()), MulticastGroup::slate(), relay, next_pump_lane());
  ASSERT_TRUE(watch);
  start();
  ASSERT_TRUE(eventually([&] { return group->count() > 0 && !relay->arrivals().empty(); }, 60s));
  const auto red = looper_files();
  ASSERT_EQ(red.size(), 1u);
  const auto asked = std::chrono::steady_clock::now();

  const std::size_t before = start_times(starts).size();
  change_picture("not a picture");
  const auto times = starts_once(before + 2, 60s);
  ASSERT_GE(times.size(), before + 2);
  EXPECT_GE(times[before + 1] - times[before], 1'900'000'000LL) << "tried again before the 2 s pause";
  EXPECT_EQ(looper_files(), red);

  change_picture(test::read_file(work / "blue.png"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = looper_files();
        return now.size() == 1 && now != red;
      },
      60s));
  const auto switched = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return any_queued_since(*group, switched + 1500ms); }, 30s));

  // A slate that went off air for either slow step would have been silent
  // for 3 s at least, whatever the machine's load; a busy one holds up the
  // old looper for a moment now and then, well short of that.
  EXPECT_LT(testing::longest_gap(group->arrivals(), asked), 3s);
  EXPECT_LT(testing::longest_gap(relay->arrivals(), asked), 3s);
  const std::string frame = first_frame_since(*group, switched, work / "blue.ts");
  ASSERT_EQ(frame.size(), 1920u * 1080u * 3u);
  EXPECT_TRUE(is_blue(pixel(frame, 960, 540)));
  EXPECT_TRUE(test::log_lines().empty());
}

// Changes in quick succession, some while the picture before is still being
// encoded: the picture last written is the one left on air, by one looper,
// and nothing of another is heard after it.
TEST_F(SlateTest, ChangesInQuickSuccessionLeaveTheLastPictureOnAirAlone) {
  install_counting_ffmpeg("0.5");
  for (const char* colour : {"red", "green", "white", "blue"}) {
    testing::write_png(work / (std::string(colour) + ".png"), 320, 180, colour);
  }
  test::write_file(picture, test::read_file(work / "red.png"));
  auto group = testing::DatagramCollector::join(MulticastGroup::slate());
  start();
  ASSERT_TRUE(eventually([&] { return group->count() > 0; }, kEncodingOnABusyMachine));
  const auto red = looper_files();

  for (const char* colour : {"green", "white", "blue"}) {
    change_picture(test::read_file(work / (std::string(colour) + ".png")));
    // This pause only spaces the changes, far closer than an encoding takes:
    // each meets the one before on its way to the air.
    std::this_thread::sleep_for(200ms);
  }
  // Settled: one looper and nothing else running, and what the group
  // carries from then on is the blue picture.
  std::string frame;
  const bool blue_on_air = eventually(
      [&] {
        const auto now = looper_files();
        if (now.size() != 1 || now == red || relay_ffmpeg_children().size() != 1) return false;
        const auto settled = std::chrono::steady_clock::now();
        if (!eventually([&] { return any_queued_since(*group, settled + 1500ms); }, 20s)) return false;
        frame = first_frame_since(*group, settled, work / "last.ts");
        return frame.size() == 1920u * 1080u * 3u && is_blue(pixel(frame, 960, 540));
      },
      60s, 100ms);
  EXPECT_TRUE(blue_on_air) << frame.size();
  EXPECT_EQ(looper_files().size(), 1u);
  EXPECT_EQ(relay_ffmpeg_children().size(), 1u);
}

// A looper on air that ends (killed, or FFmpeg failing) takes the slate off
// air; a new one starts 2 s later, as the slate always has.
TEST_F(SlateTest, ALooperThatEndsOnAirIsStartedAgainTwoSecondsLater) {
  install_counting_ffmpeg();
  GroupCapture capture(MulticastGroup::slate());
  pid_t looper = -1;
  ASSERT_NO_FATAL_FAILURE(put_on_air(capture, looper));
  const std::size_t before = start_times(starts).size();
  ::kill(looper, SIGKILL);
  const auto killed = std::chrono::system_clock::now();
  const auto times = starts_once(before + 1);
  ASSERT_GE(times.size(), before + 1);
  const long long killed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(killed.time_since_epoch()).count();
  EXPECT_GE(times[before] - killed_ns, 1'900'000'000LL) << "started again before the 2 s pause";
  const std::size_t heard = capture.count();
  // The picture is encoded again for the new looper.
  EXPECT_TRUE(eventually([&] { return capture.count() > heard && looper_files().size() == 1; },
                         kEncodingOnABusyMachine));
}

TEST_F(SlateTest, ADataFolderDeletedOnAirIsMadeAgainOwnerOnlyWhenTheLooperStartsAgain) {
  // It holds the passphrases and credentials: whoever makes it again makes
  // it 0700, whatever the umask lets through.
  GroupCapture capture(MulticastGroup::slate());
  pid_t looper = -1;
  ASSERT_NO_FATAL_FAILURE(put_on_air(capture, looper));
  const mode_t old_mask = ::umask(022);
  fs::remove_all(data.data_folder());
  ::kill(looper, SIGKILL);
  const bool made = eventually([&] { return fs::is_directory(data.data_folder()); });
  ::umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(data.data_folder()).permissions(), fs::perms::owner_all);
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
  task = spawn_task(io.get_executor(), "slate", slate_generator(folder, changes));

  const std::string line =
      "slate generator failed to make its work folder in " + folder.string() + ": Not a directory";
  ASSERT_TRUE(eventually([&] { return !test::log_lines().empty(); }));
  EXPECT_EQ(test::log_lines().front(), line);
  EXPECT_TRUE(relay_ffmpeg_children().empty());

  fs::remove(folder);
  fs::create_directories(folder);
  testing::write_png(folder / "slate-image.png", 640, 360, "blue");
  EXPECT_FALSE(on_air(capture).empty());
  EXPECT_EQ(work_folders(folder).size(), 1u);
}

TEST_F(SlateTest, WorkFoldersLeftByEndedRunsAreRemovedAndOnesInUseKept) {
  testing::write_png(picture, 640, 360, "blue");
  GroupCapture capture(MulticastGroup::slate());
  start();
  // Sending: the encoded second is in its folder.
  ASSERT_FALSE(on_air(capture).empty());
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
