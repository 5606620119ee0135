/*
 * Tests ThumbnailService::create, which makes the picture folder, and the freshness rule the
 * service hands out. create returns a value that holds either the service or an error: on success
 * it carries the folder, its parent as data_folder, the interval in seconds and its creation time
 * as since. The freshness object judges, from a picture's write time and the current time, whether
 * the picture still shows a live feed.
 */
#include "srt_relay/thumbnail_service.hpp"

#include <chrono>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class ThumbnailServiceTest : public ::testing::Test {
 protected:
  // Only its executor is used, to build each NamedTaskRegistry; the context is never run here.
  boost::asio::io_context io;
};

TEST_F(ThumbnailServiceTest, CreatesTheFolderAndKeepsPicturesAlreadyThere) {
  test::ScopedProgramData pd;
  const fs::path dir = pd.base() / "TALQ" / "Vantorelle" / "thumbnails";

  auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), dir, 5);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(made->dir, dir);
  EXPECT_EQ(made->interval_secs, 5u);
  EXPECT_EQ(made->data_folder, dir.parent_path());

  test::write_file(dir / "site-1.jpg", "jpeg bytes");
  // A second create over an existing folder succeeds and leaves the pictures in it; only the
  // interval changes, to 7.
  auto again = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), dir, 7);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::read_file(dir / "site-1.jpg"), "jpeg bytes");
  EXPECT_EQ(again->interval_secs, 7u);
}

// A picture rewritten every 5 s shows its feed for three intervals after
// its last write, and never when it was written before this run.
TEST_F(ThumbnailServiceTest, APictureIsCurrentForThreeIntervalsAfterItsLastWriteInThisRun) {
  test::ScopedProgramData pd;
  auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), pd.base() / "thumbnails", 5);
  ASSERT_TRUE(made);
  const fs::file_time_type start = made->since;
  EXPECT_LE(start, fs::file_time_type::clock::now());
  EXPECT_GT(start, fs::file_time_type::clock::now() - std::chrono::seconds(2));
  const ThumbnailFreshness fresh = made->freshness();
  using std::chrono::seconds;
  const fs::file_time_type later = start + seconds(3600);
  // With a 5 s interval, three intervals are 15 s: a picture 15 s old is current and one 16 s old
  // is not. A write before since is stale whatever its age, and a write time later than now still
  // counts as current.
  struct Case {
    const char* name;
    fs::file_time_type written, now;
    bool current;
  } cases[] = {
      {"just written", later, later, true},
      {"written 15 s ago", later - seconds(15), later, true},
      {"written 16 s ago", later - seconds(16), later, false},
      {"written at the start", start, start + seconds(1), true},
      {"written before the start", start - seconds(1), start + seconds(1), false},
      {"dated after now (a clock set back)", later + seconds(60), later, true},
  };
  for (const Case& c : cases) EXPECT_EQ(fresh.is_current(c.written, c.now), c.current) << c.name;
}

TEST_F(ThumbnailServiceTest, FolderThatCannotBeCreatedGivesTheError) {
  test::ScopedProgramData pd;
  test::write_file(pd.base() / "blocker", "a file");
  // Both a path that is a regular file and a path beneath that file must fail, and the error
  // returned must be set.
  for (const fs::path& dir : {pd.base() / "blocker", pd.base() / "blocker" / "thumbnails"}) {
    auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), dir, 5);
    ASSERT_FALSE(made) << dir;
    EXPECT_TRUE(made.error()) << dir;
  }
}

}  // namespace
}  // namespace vantorelle
