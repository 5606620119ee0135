#include "srt_relay/thumbnails.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "config/data_dir.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"
#include "support/async_fixture.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_line_count;

bool is_jpeg(const fs::path& file) {
  std::error_code ec;
  if (fs::file_size(file, ec) < 100 || ec) return false;
  const std::string bytes = test::read_file(file);
  return static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Children of this process that have exited and not been reaped.
int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process may end between the listing and the read.
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') ++zombies;
  }
  return zombies;
}

// What a child at the lowest CPU class is waited for with: on a saturated
// machine it may wait any time for the CPU, to start as to end, so the wait
// has no limit of its own (ctest's time-out is the only one).
constexpr auto kNoLimitOfItsOwn = std::chrono::hours(1);

class ThumbnailProcessTest : public testing::AsyncTest {
 protected:
  ThumbnailProcessTest() {
    auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), data_dir() / "thumbnails", 1);
    EXPECT_TRUE(made);
    if (made) service.emplace(std::move(*made));
    // These tests wait for what a child does; at the gateway's own lowest
    // class a saturated machine would never let it (the class itself is
    // tested below).
    if (service) service->cpu_priority = CpuPriority::normal;
  }

  ~ThumbnailProcessTest() override {
    service->processes.stop_all();
    EXPECT_TRUE(abort_all_tasks_and_wait(io, 10s));
  }

  // The live child that writes `id`'s picture, if any.
  std::optional<testing::ChildInfo> child_of(const std::string& id) const {
    const std::string jpg = (service->dir / (id + ".jpg")).string();
    for (auto& c : testing::live_children()) {
      if (!c.argv.empty() && c.argv.back() == jpg) return c;
    }
    return std::nullopt;
  }

  // A transports program that counts its starts in `starts` and exits with 3.
  void install_exiting_ffmpeg() {
    const fs::path program = data_dir() / kTransportsExeName;
    test::write_file(program, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexit 3\n");
    ::chmod(program.c_str(), 0755);
  }

  test::ScopedProgramData data;
  std::optional<ThumbnailService> service;
  fs::path starts = data.base() / "starts";
};

TEST_F(ThumbnailProcessTest, PictureOfAGroupCarryingVideoAppearsUnderTheFeedsId) {
  const MulticastGroup group = MulticastGroup::site(1244);
  testing::PeerProcess feed({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "testsrc=rate=25:size=320x240", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f",
                             "mpegts", fabric_output_url(group)});
  const fs::path jpg = service->dir / "site-1244.jpg";

  ASSERT_TRUE(start_thumbnail_process(*service, "site-1244", group));
  std::optional<testing::ChildInfo> child;
  ASSERT_TRUE(eventually([&] { return (child = child_of("site-1244")).has_value(); }));
  std::vector<std::string> want{resolve_transports_exe(data_dir())};
  const auto args = thumbnail_args("udp://239.192.100.220:16244?localaddr=127.0.0.1", 1, jpg.string());
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(child->argv, want);

  // Any number of readers share a group: a second thumbnail process and a
  // receiver of our own read it alongside.
  testing::GroupCapture capture(group);
  ASSERT_TRUE(start_thumbnail_process(*service, "copy-1244", group));
  ASSERT_TRUE(eventually([&] { return is_jpeg(jpg) && is_jpeg(service->dir / "copy-1244.jpg"); }, 30s));
  EXPECT_GT(capture.count(), 0u);

  // A second start of the same id leaves the running one alone.
  const auto again = start_thumbnail_process(*service, "site-1244", group);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "session 'thumb-site-1244' is already running");
  EXPECT_EQ(child_of("site-1244")->pid, child->pid);
  EXPECT_TRUE(thumbnail_process_running(*service, "site-1244"));

  // The picture is rewritten in place, once per interval.
  const auto first = fs::last_write_time(jpg);
  ASSERT_TRUE(eventually([&] { return fs::last_write_time(jpg) != first; }, 30s));

  // A stop kills and reaps the child: once its task has ended, no child
  // (and no zombie) is left.
  auto stopped = stop_thumbnail_process(*service, "site-1244");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->wait_finished_for(10s));
  EXPECT_FALSE(child_of("site-1244"));
  EXPECT_FALSE(thumbnail_process_running(*service, "site-1244"));
  EXPECT_EQ(stop_thumbnail_process(*service, "site-1244").error().display(), "session 'thumb-site-1244' not found");
  EXPECT_TRUE(test::log_lines().empty());
}

// Decoding every frame of a feed for one picture an interval must not take
// CPU time from the relays: by default a child runs at the lowest class,
// which FFmpeg and every thread it starts have from their first
// instruction. Only the class is looked at, never what the child does: it
// takes on its class before its exec, while it still runs at ours.
TEST_F(ThumbnailProcessTest, AChildRunsAtTheServicesCpuPriorityTheLowestByDefault) {
  auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), data_dir() / "thumbnails", 1);
  ASSERT_TRUE(made);
  const testing::ThreadPriority own = testing::own_priority();
  struct Case {
    const char* id;
    std::optional<CpuPriority> set;
    int policy;
  } cases[] = {
      {"site-1249", std::nullopt, SCHED_IDLE},
      {"site-1250", CpuPriority::normal, own.policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ThumbnailService thumbnails = *made;
    if (c.set) thumbnails.cpu_priority = *c.set;
    ASSERT_TRUE(start_thumbnail_process(thumbnails, c.id, MulticastGroup::site(1249)));
    const std::string jpg = (thumbnails.dir / (std::string(c.id) + ".jpg")).string();
    // The child once its class is settled: lowered, or the program running.
    std::optional<testing::ChildInfo> child;
    ASSERT_TRUE(eventually([&] {
      for (auto& found : testing::live_children()) {
        const auto threads = testing::thread_priorities(found.pid);
        if ((!threads.empty() && threads[0].policy == SCHED_IDLE) || (!found.argv.empty() && found.argv.back() == jpg)) {
          child = std::move(found);
          return true;
        }
      }
      return false;
    }));
    const auto threads = testing::thread_priorities(child->pid);
    ASSERT_FALSE(threads.empty());
    for (const auto& t : threads) {
      EXPECT_EQ(t.policy, c.policy) << t;
      if (c.policy != SCHED_IDLE) {
        EXPECT_EQ(t, own);
      }
    }
    auto stopped = stop_thumbnail_process(thumbnails, c.id);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->wait_finished_for(kNoLimitOfItsOwn));
  }
}

TEST_F(ThumbnailProcessTest, ReturnFeedIdNamesTaskAndFileAndASilentGroupGivesNoPicture) {
  ASSERT_TRUE(start_thumbnail_process(*service, "return_site-1245", MulticastGroup::return_feed(1245)));
  std::optional<testing::ChildInfo> child;
  ASSERT_TRUE(eventually([&] { return (child = child_of("return_site-1245")).has_value(); }));
  EXPECT_TRUE(thumbnail_process_running(*service, "return_site-1245"));
  EXPECT_TRUE(service->processes.is_running("thumb-return_site-1245"));
  EXPECT_NE(std::find(child->argv.begin(), child->argv.end(), "fps=1/1,format=yuvj420p"), child->argv.end());
  // FFmpeg listens on the group; with nothing to read it writes no picture
  // in more than the second between pictures.
  const auto port = MulticastGroup::return_feed(1245).port;
  ASSERT_TRUE(eventually([&] {
    const auto ports = testing::udp_ports_of(child->pid);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(service->dir / "return_site-1245.jpg"));
}

// a thumbnail FFmpeg that exits used to stay a zombie and was never
// started again. Like every relay child it is now logged and restarted
// after 2 s, and nothing it leaves is a zombie.
TEST_F(ThumbnailProcessTest, AChildThatExitsIsLoggedAndStartedAgainAfterTwoSeconds) {
  install_exiting_ffmpeg();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_thumbnail_process(*service, "site-1246", MulticastGroup::site(1246)));
  ASSERT_TRUE(eventually([&] { return file_line_count(starts) >= 3; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
  EXPECT_TRUE(thumbnail_process_running(*service, "site-1246"));
  const auto lines = test::log_lines();
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l, "thumbnail site-1246: ffmpeg exited (exit code 3), restarting");
  // Each exited child was reaped: at most the one that just exited waits.
  EXPECT_LE(zombie_children(), 1);
}

TEST_F(ThumbnailProcessTest, AProgramThatCannotStartIsLoggedAndTriedAgain) {
  service->retry_delay = 200ms;
  const fs::path broken = data_dir() / kTransportsExeName;
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  ASSERT_TRUE(start_thumbnail_process(*service, "site-1247", MulticastGroup::site(1247)));
  ASSERT_TRUE(eventually([&] { return test::log_lines().size() >= 2; }));
  for (const auto& l : test::log_lines()) {
    EXPECT_EQ(l, "thumbnail site-1247 failed to spawn ffmpeg (" + broken.string() + "): No such file or directory");
  }
}

// A restart stops the old child before the new one starts: never two
// children writing one picture.
TEST_F(ThumbnailProcessTest, ARestartStartsTheNewChildOnlyOnceTheOldOneIsGone) {
  const MulticastGroup group = MulticastGroup::site(1248);
  ASSERT_TRUE(start_thumbnail_process(*service, "site-1248", group));
  std::optional<testing::ChildInfo> first;
  ASSERT_TRUE(eventually([&] { return (first = child_of("site-1248")).has_value(); }));
  restart_thumbnail_process(*service, "site-1248", group);
  std::optional<testing::ChildInfo> second;
  ASSERT_TRUE(eventually([&] {
    int count = 0;
    for (const auto& c : testing::live_children()) {
      if (!c.argv.empty() && c.argv.back() == (service->dir / "site-1248.jpg").string()) ++count;
    }
    EXPECT_LE(count, 1);
    second = child_of("site-1248");
    return second && second->pid != first->pid;
  }));
}

}  // namespace
}  // namespace vantorelle
