/*
 * Checks migrate_legacy_data_dir against a scratch pair of folders from ScopedProgramData: a
 * legacy folder it reads and a new data folder it fills. Each test builds the legacy folder,
 * sometimes seeds the new one, runs the migration, and then compares folder listings, file
 * contents and permission bits. Taken together, the tests require the migration to copy only
 * regular, top-level files whose last extension is exactly json or log, and to leave the legacy
 * tree as it was. The new folder must end up 0700 and each copy 0600. Once app_config.json exists
 * in the new folder, the migration must copy nothing at all.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Uses lstat, so a symlink reports its own mode rather than its target's. It returns 0 for a
// missing path, which never equals an expected mode, so a missing file fails the comparison. The
// 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
// 0600u matches exactly.
unsigned entry_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below root (relative path -> content, "<dir>" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Walks the tree recursively, keying each entry by its path relative to root, such as
  // "sub/inner.json". Only regular files are read; a FIFO or other special entry maps to
  // "<other>", so listing it cannot block.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : e.is_regular_file() ? read_file(e.path()) : "<other>";
  }
  return out;
}

// Lists direct children only, by name. directory_iterator throws when dir is missing, so callers
// use this only on folders that must exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Each test gets its own legacy and new folder paths from pd_, so no test sees another test's
// files.
class MigrationTest : public ::testing::Test {
 protected:
  fs::path legacy() const { return pd_.legacy_folder(); }
  fs::path fresh() const { return pd_.data_folder(); }
  void make_legacy(const std::map<std::string, std::string>& files) {
    // Creates the legacy folder even when files is empty, so a test can start from an empty but
    // existing legacy folder.
    fs::create_directories(legacy());
    for (const auto& [name, text] : files) write_file(legacy() / name, text);
  }

  test::ScopedProgramData pd_;
};

TEST_F(MigrationTest, CopiesOnlyDirectJsonAndLogFiles) {
  make_legacy({
      {"app_config.json", R"({"remote_sites":{}})"},
      {"peplink_config.json", R"({"client_id":"id","client_secret":"secret"})"},
      {"corvexgrid.log", "old log line\n"},
      {"notes.txt", "not copied"},
      {"UPPER.JSON", "case matters"},
      {"Mixed.Log", "case matters"},
      {".json", "a dot file has no extension"},
      {"config.json.bak", "last extension counts"},
      {"trailing.", "empty extension"},
      {"noext", "no extension"},
  });
  fs::create_directories(legacy() / "sub");
  write_file(legacy() / "sub" / "inner.json", "no descent");
  // A folder whose name looks like a file to copy fails alone.
  fs::create_directories(legacy() / "folder.json");
  // The snapshot includes sub/inner.json and the folder.json directory, so the comparison at the
  // end also proves that nothing below root was moved or altered.
  const auto legacy_before = tree(legacy());

  migrate_legacy_data_dir();

  // Matching is case-sensitive and uses the last extension only. That excludes UPPER.JSON,
  // Mixed.Log, config.json.bak, trailing., noext and the dotfile .json, and the folder.json
  // directory is excluded as well.
  EXPECT_EQ(names_in(fresh()), (std::set<std::string>{"app_config.json", "peplink_config.json", "corvexgrid.log"}));
  for (const char* name : {"app_config.json", "peplink_config.json", "corvexgrid.log"}) {
    EXPECT_EQ(read_file(fresh() / name), read_file(legacy() / name)) << name;
    // Each copy must be private (0600), whatever mode write_file gave the source.
    EXPECT_EQ(entry_mode(fresh() / name), 0600u) << name;
  }
  EXPECT_EQ(entry_mode(fresh()), 0700u);
  EXPECT_EQ(tree(legacy()), legacy_before);
  EXPECT_FALSE(fs::exists(fresh() / "vantorelle.log")) << "the migration logs nothing";
}

TEST_F(MigrationTest, NothingCopiedOnceTheNewFolderHasAConfiguration) {
  make_legacy({{"app_config.json", "legacy"}, {"peplink_config.json", "legacy"}, {"a.log", "legacy"}});
  fs::create_directories(fresh());
  write_file(fresh() / "app_config.json", "current");

  migrate_legacy_data_dir();

  EXPECT_EQ(names_in(fresh()), std::set<std::string>{"app_config.json"});
  EXPECT_EQ(read_file(fresh() / "app_config.json"), "current");
}

// With no app_config.json in the new folder, every run copies again and overwrites same-named
// files.
TEST_F(MigrationTest, RecopiedAtEveryStartUntilAConfigurationExists) {
  make_legacy({{"peplink_config.json", "v1"}, {"a.log", "log v1"}});
  migrate_legacy_data_dir();
  EXPECT_EQ(read_file(fresh() / "peplink_config.json"), "v1");

  // Same-named files are replaced, and a replaced file ends private whatever
  // mode the one before it had.
  write_file(legacy() / "peplink_config.json", "v2");
  write_file(fresh() / "a.log", "changed here");
  fs::permissions(fresh() / "peplink_config.json", fs::perms(0644));
  migrate_legacy_data_dir();
  EXPECT_EQ(read_file(fresh() / "peplink_config.json"), "v2");
  EXPECT_EQ(entry_mode(fresh() / "peplink_config.json"), 0600u);
  // The local edit to a.log is lost, because the legacy copy replaces it.
  EXPECT_EQ(read_file(fresh() / "a.log"), "log v1");

  // Saving app_config.json ends the re-copying, so v3 never arrives and the earlier files stay as
  // they were.
  write_file(fresh() / "app_config.json", "saved");
  write_file(legacy() / "peplink_config.json", "v3");
  migrate_legacy_data_dir();
  EXPECT_EQ(read_file(fresh() / "peplink_config.json"), "v2");
  EXPECT_EQ(names_in(fresh()), (std::set<std::string>{"app_config.json", "peplink_config.json", "a.log"}));
}

TEST_F(MigrationTest, WithoutALegacyFolderNothingIsCreated) {
  migrate_legacy_data_dir();
  // A missing legacy folder must not cause the new folder to be created.
  EXPECT_FALSE(fs::exists(fresh()));

  fs::create_directories(legacy().parent_path());
  // A regular file at the legacy path counts as no legacy folder.
  write_file(legacy(), "a file, not a folder");
  migrate_legacy_data_dir();
  EXPECT_FALSE(fs::exists(fresh()));
}

// pipe.log has a copyable name, so only its file type can exclude it. If the migration opened it,
// this test would hang instead of failing.
TEST_F(MigrationTest, SpecialFilesAreSkippedWithoutBlocking) {
  make_legacy({{"app_config.json", "{}"}});
  // Opening a FIFO for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((legacy() / "pipe.log").c_str(), 0600), 0);
  migrate_legacy_data_dir();
  EXPECT_EQ(names_in(fresh()), std::set<std::string>{"app_config.json"});
}

// A directory occupying a target name makes only that one copy fail. app_config.json is still
// copied, and the directory survives.
TEST_F(MigrationTest, ASameNamedFolderInTheNewFolderIsLeftAlone) {
  make_legacy({{"app_config.json", "{}"}, {"x.log", "log"}});
  fs::create_directories(fresh() / "x.log");
  migrate_legacy_data_dir();
  EXPECT_TRUE(fs::is_directory(fresh() / "x.log"));
  EXPECT_EQ(read_file(fresh() / "app_config.json"), "{}");
  // No temporary file is left behind by the failed copy.
  EXPECT_EQ(names_in(fresh()), (std::set<std::string>{"app_config.json", "x.log"}));
}

}  // namespace
}  // namespace vantorelle
