#include "srt_relay/thumbnail_service.hpp"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class ThumbnailServiceTest : public ::testing::Test {
 protected:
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
  auto again = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), dir, 7);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::read_file(dir / "site-1.jpg"), "jpeg bytes");
  EXPECT_EQ(again->interval_secs, 7u);
}

TEST_F(ThumbnailServiceTest, FolderThatCannotBeCreatedGivesTheError) {
  test::ScopedProgramData pd;
  test::write_file(pd.base() / "blocker", "a file");
  for (const fs::path& dir : {pd.base() / "blocker", pd.base() / "blocker" / "thumbnails"}) {
    auto made = ThumbnailService::create(NamedTaskRegistry(io.get_executor()), dir, 5);
    ASSERT_FALSE(made) << dir;
    EXPECT_TRUE(made.error()) << dir;
  }
}

}  // namespace
}  // namespace vantorelle
