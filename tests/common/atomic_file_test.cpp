/*
 * Tests the atomic file helpers in a fresh temporary folder per test: what write_file_atomically
 * writes and with which mode, make_private_folder's permissions under different umasks, and how
 * narrowly remove_leftover_temporaries matches names. Several checks count the folder's entries or
 * read other files, to show that nothing beyond the target was made, changed or removed.
 */
#include "common/atomic_file.hpp"
#include "support/scoped_program_data.hpp"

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
using test::read_file;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, hence a mutable string; a null result fails the
    // setup.
    std::string tmpl = (fs::temp_directory_path() / "atomic-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ANameWithoutFolderIsWrittenInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // With umask 0 nothing is masked, so a 0600 result shows the helper sets the mode itself.
  const mode_t old_mask = ::umask(0);
  // The content holds an embedded NUL, three bytes in all, so it must be written by length and not
  // as a C string.
  auto written = write_file_atomically("peplink_config.json", std::string("a\0b", 3));
  ::umask(old_mask);
  fs::current_path(before);

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(dir_ / "peplink_config.json"), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "peplink_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the target remains: no temporary was left beside it.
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
  // A folder at the target path is refused and kept with its contents; dir_ still holds just empty
  // and taken.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(AtomicFileTest, APrivateFolderIsMadeOwnerOnlyAndOneThatIsThereIsLeftAsItIs) {
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::write_file(dir_ / "a file", "in the way");
  struct Case {
    const char* what;
    fs::path folder;
    mode_t umask;
    bool made;
    fs::perms perms;
  } cases[] = {
      {"missing, parents too", dir_ / "a" / "b" / "data", 022, true, fs::perms::owner_all},
      {"a umask that takes the owner's bits", dir_ / "narrow", 0777, true, fs::perms::owner_all},
      {"already there", dir_ / "shared", 077, true,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec},
      {"a file in its place", dir_ / "a file", 022, false, fs::perms::none},
  };
  // The umask is set around each call and restored; a folder that is made must end with exactly
  // the listed permissions: owner_all for new ones even under umask 0777, while the folder already
  // there keeps its group bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mode_t old_mask = ::umask(c.umask);
    const std::error_code failed = make_private_folder(c.folder);
    ::umask(old_mask);
    EXPECT_EQ(!failed, c.made) << failed.message();
    if (c.made) {
      EXPECT_EQ(fs::status(c.folder).permissions(), c.perms);
    }
  }
  // The failed call left the file in the folder's place untouched.
  EXPECT_EQ(read_file(dir_ / "a file"), "in the way");
}

TEST_F(AtomicFileTest, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
  // A write cut short by a kill, the way it leaves its temporary.
  const fs::path target = dir_ / "app_config.json";
  ASSERT_TRUE(write_file_atomically(target, "{}"));
  struct Entry {
    const char* name;
    bool removed;
  };
  const Entry entries[] = {
      {".app_config.json.tmp-AbC123", true},
      {".peplink_config.json.tmp-000000", true},
      {".slate-image.png.tmp-zzzzzz", true},
      {"app_config.json", false},
      {".app_config.json.tmp-ABC12", false},    // five characters
      {".app_config.json.tmp-ABC1234", false},  // seven
      {".app_config.json.tmp-ABC12!", false},
      {"app_config.json.tmp-ABC123", false},    // no leading dot
      {".app_config.json.XXXXXX", false},
      {"vantorelle.log", false},
  };
  for (const auto& e : entries) {
    // The target already holds real content from the write above; every other name gets a
    // secret-looking body.
    if (std::string(e.name) == "app_config.json") continue;
    std::ofstream(dir_ / e.name) << "{\"passphrase\":\"secret\"}";
  }
  // A folder and a link of the same form stay, and the link's target too.
  fs::create_directory(dir_ / ".folder.tmp-ABCDEF");
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kept") << "x";
  fs::create_symlink(outside / "kept", dir_ / ".link.tmp-ABCDEF");

  // Only the three files named with a leading dot, a name, .tmp- and exactly six letters or digits
  // are removed; the folder and link of that form stay, and the link's target is untouched.
  EXPECT_EQ(remove_leftover_temporaries(dir_), 3u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir_ / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".folder.tmp-ABCDEF"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".link.tmp-ABCDEF"));
  EXPECT_EQ(read_file(outside / "kept"), "x");
  EXPECT_EQ(read_file(target), "{}");
  // A missing folder yields zero, not an error.
  EXPECT_EQ(remove_leftover_temporaries(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace vantorelle
