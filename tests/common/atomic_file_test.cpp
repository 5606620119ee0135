#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ANameWithoutFolderIsWrittenInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const mode_t old_mask = ::umask(0);
  auto written = write_file_atomically("peplink_config.json", std::string("a\0b", 3));
  ::umask(old_mask);
  fs::current_path(before);

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(dir_ / "peplink_config.json"), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "peplink_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, EmptyContentAndAFolderInTheWay) {
  ASSERT_TRUE(write_file_atomically(dir_ / "empty", ""));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);

  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inner");
  auto refused = write_file_atomically(dir_ / "taken", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vantorelle
