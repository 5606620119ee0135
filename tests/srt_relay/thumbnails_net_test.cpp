#include "srt_relay/thumbnails.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/data_dir.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"
#include "support/async_fixture.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AsyncTest;

std::string joined(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

bool is_jpeg(const fs::path& file) {
  std::error_code ec;
  if (fs::file_size(file, ec) < 100 || ec) return false;
  const std::string bytes = test::read_file(file);
  return static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8;
}

TEST(ThumbnailProcessTest, PictureOfAGroupCarryingVideoAppearsUnderTheFeedsId) {
  test::ScopedProgramData data;
  const MulticastGroup group = MulticastGroup::site(1244);
  testing::PeerProcess feed({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "testsrc=rate=25:size=320x240", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f",
                             "mpegts", fabric_output_url(group)});
  auto service = ThumbnailService::create(ProcessManager{}, data_dir() / "thumbnails", 1);
  ASSERT_TRUE(service);
  const fs::path jpg = service->dir / "site-1244.jpg";

  ASSERT_TRUE(start_thumbnail_process(*service, "site-1244", group));
  EXPECT_EQ(service->processes.command_line("thumb-site-1244"),
            joined(resolve_transports_exe(), thumbnail_args("udp://239.192.100.220:16244?localaddr=127.0.0.1", 1,
                                                             jpg.string())));
  // Any number of readers share a group: a second thumbnail process and a
  // receiver of our own read it alongside.
  testing::GroupCapture capture(group);
  ASSERT_TRUE(start_thumbnail_process(*service, "copy-1244", group));
  ASSERT_TRUE(AsyncTest::eventually([&] { return is_jpeg(jpg) && is_jpeg(service->dir / "copy-1244.jpg"); }, 30s));
  EXPECT_GT(capture.count(), 0u);

  // A second start of the same id leaves the running one alone.
  const auto pid = service->processes.pid("thumb-site-1244");
  const auto again = start_thumbnail_process(*service, "site-1244", group);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "process 'thumb-site-1244' is already running");
  EXPECT_EQ(service->processes.pid("thumb-site-1244"), pid);
  EXPECT_TRUE(service->processes.is_running("thumb-site-1244"));

  // The picture is rewritten in place, once per interval.
  const auto first = fs::last_write_time(jpg);
  ASSERT_TRUE(AsyncTest::eventually([&] { return fs::last_write_time(jpg) != first; }, 30s));
  EXPECT_TRUE(service->processes.stop("thumb-site-1244"));
}

TEST(ThumbnailProcessTest, ReturnFeedIdNamesProcessAndFileAndAFailedStartIsReturned) {
  test::ScopedProgramData data;
  auto service = ThumbnailService::create(ProcessManager{}, data_dir() / "thumbnails", 5);
  ASSERT_TRUE(service);
  ASSERT_TRUE(start_thumbnail_process(*service, "return_site-1245", MulticastGroup::return_feed(1245)));
  const auto line = service->processes.command_line("thumb-return_site-1245");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" fps=1/5,format=yuvj420p "), std::string::npos) << *line;
  EXPECT_NE(line->find((service->dir / "return_site-1245.jpg").string()), std::string::npos) << *line;
  // A silent group gives no picture.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(service->dir / "return_site-1245.jpg"));
  service->processes.stop_all();

  const fs::path broken = data_dir() / kTransportsExeName;
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  const auto failed = start_thumbnail_process(*service, "site-1245", MulticastGroup::site(1245));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessError::Kind::SpawnFailed);
  EXPECT_TRUE(test::log_lines().empty());
}

}  // namespace
}  // namespace vantorelle
