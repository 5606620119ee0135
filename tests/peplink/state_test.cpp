/*
 * Tests PeplinkState against a config file in a per-test data folder. The tests cover the default
 * file that init writes, keeping a file it cannot parse, and the error texts when the path cannot
 * be read. They also cover init_peplink, which returns nullopt and logs on failure, and the
 * sharing of published snapshots between copies of one state. The fixture's ScopedProgramData is
 * set up before data_dir() is read, so every path points into that test's own folder.
 */
#include "peplink/state.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Builds a device whose name is derived from its serial, e.g. serial "A" gives "Router A", so two
// devices differ in both fields.
PeplinkDevice device(std::string sn, bool online) {
  PeplinkDevice d;
  d.sn = std::move(sn);
  d.name = "Router " + d.sn;
  d.online = online;
  return d;
}

// Members are initialised in declaration order, so program_data must stay above folder: data_dir()
// is read only once the scoped data folder exists.
class PeplinkStateTest : public ::testing::Test {
 protected:
  test::ScopedProgramData program_data;
  fs::path folder = data_dir();
  fs::path path = folder / "peplink_config.json";
};

TEST_F(PeplinkStateTest, InitCreatesTheDefaultFileAndStartsWithAnEmptySnapshot) {
  auto state = PeplinkState::init(path);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->config_path(), path);
  // The exact text init writes when no file exists: both credentials null and an empty subnet map,
  // two-space indented, with no trailing newline.
  EXPECT_EQ(read_file(path), "{\n  \"client_id\": null,\n  \"client_secret\": null,\n  \"device_subnets\": {}\n}");
  const PeplinkSnapshot initial = state->snapshot();
  EXPECT_TRUE(initial.devices.empty());
  EXPECT_EQ(initial.last_error, std::nullopt);
  EXPECT_EQ(initial.last_poll_at, std::nullopt);
}

TEST_F(PeplinkStateTest, InitKeepsAnUnparsableFileAsItIs) {
  write_file(path, "not json");
  // Init succeeds on content it cannot parse and leaves the bytes untouched rather than replacing
  // them with the default.
  ASSERT_TRUE(PeplinkState::init(path));
  EXPECT_EQ(read_file(path), "not json");
}

TEST_F(PeplinkStateTest, InitFailsOnAnUnreadableFileAndStartUpLogsIt) {
  // A directory where the file should be makes the read fail with the system's "Is a directory"
  // text.
  fs::create_directory(path);
  auto state = PeplinkState::init(path);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Is a directory");

  // The start-up step swallows the same failure, logs it once with its prefix and leaves the
  // directory where it is.
  EXPECT_EQ(init_peplink(folder), std::nullopt);
  EXPECT_EQ(vantorelle::test::log_text(), "peplink: failed to initialize, running without it: Is a directory\n");
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PeplinkStateTest, InitFailsWhenAccessIsDenied) {
  // A process running as root bypasses the mode bits, so the denial could not happen and the test
  // is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_file(path, "{}");
  fs::permissions(path, fs::perms::none);
  auto state = PeplinkState::init(path);
  // Permissions are restored before any ASSERT, because a failing assertion returns early and
  // would otherwise leave a file the folder's cleanup cannot read.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Permission denied");
}

TEST_F(PeplinkStateTest, StartUpStepUsesTheDataFolderFile) {
  auto state = init_peplink(folder);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config_path(), path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(vantorelle::test::log_text(), "");
}

// The reader is copied before anything is published, yet it sees every later publish, so copies
// share one snapshot. Yet snapshot() hands out copies, which the edit to failed below shows:
// changing its device name leaves the state's snapshot unchanged.
TEST_F(PeplinkStateTest, CopiesShareTheLatestSnapshotAndReadersGetCopies) {
  auto state = PeplinkState::init(path).value();
  const PeplinkState reader = state;

  PeplinkSnapshot first;
  first.devices = {device("A", true), device("B", false)};
  first.last_poll_at = utc_now();
  state.publish(first);
  EXPECT_EQ(reader.snapshot(), first);

  // A failed pass keeps the old devices and adds the error.
  PeplinkSnapshot failed = reader.snapshot();
  failed.last_error = "Peplink InControl2 returned 401: denied";
  failed.devices.front().name = "changed in the copy only";
  EXPECT_EQ(state.snapshot(), first);
  // The name is put back so the published devices compare equal to first's and only last_error
  // differs.
  failed.devices.front().name = first.devices.front().name;
  state.publish(failed);
  EXPECT_EQ(reader.snapshot().last_error, "Peplink InControl2 returned 401: denied");
  EXPECT_EQ(reader.snapshot().devices, first.devices);
  EXPECT_EQ(reader.snapshot().last_poll_at, first.last_poll_at);
}

}  // namespace
}  // namespace vantorelle
