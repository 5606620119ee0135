#include "srt_relay/transports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class TransportsResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_folder_ = program_data_.base() / "bin";
    data_folder_ = program_data_.base() / "data";
    fs::create_directories(exe_folder_);
    fs::create_directories(data_folder_);
  }

  void place(const fs::path& path, mode_t mode) {
    write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
  }
  std::string resolve() const { return resolve_transports_exe_in(exe_folder_, data_folder_); }

  test::ScopedProgramData program_data_;
  fs::path exe_folder_;
  fs::path data_folder_;
};

TEST_F(TransportsResolver, FfmpegBesideTheProgramWinsOverTheCachedCopy) {
  place(exe_folder_ / "ffmpeg", 0755);
  place(data_folder_ / "vantorelle-transports.exe", 0755);
  EXPECT_EQ(resolve(), (exe_folder_ / "ffmpeg").string());
}

TEST_F(TransportsResolver, CachedCopyWhenExecutable) {
  place(data_folder_ / "vantorelle-transports.exe", 0755);
  EXPECT_EQ(resolve(), (data_folder_ / "vantorelle-transports.exe").string());
}

TEST_F(TransportsResolver, FallsBackToPathSearch) {
  EXPECT_EQ(resolve(), "ffmpeg");
  // Folders never count as programs; a cached copy we may not run is skipped.
  fs::create_directories(exe_folder_ / "ffmpeg");
  fs::create_directories(data_folder_ / "vantorelle-transports.exe");
  EXPECT_EQ(resolve(), "ffmpeg");
  fs::remove(data_folder_ / "vantorelle-transports.exe");
  place(data_folder_ / "vantorelle-transports.exe", 0644);
  EXPECT_EQ(resolve(), "ffmpeg");
  // Without a folder of our own executable the first place is skipped.
  EXPECT_EQ(resolve_transports_exe_in({}, data_folder_), "ffmpeg");
}

TEST_F(TransportsResolver, NeverTakesACopyFromTheTemporaryFolder) {
  const fs::path tmp = program_data_.base() / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  place(fs::temp_directory_path() / "vantorelle-transports.exe", 0755);
  place(fs::temp_directory_path() / "ffmpeg", 0755);
  EXPECT_EQ(resolve(), "ffmpeg");
  EXPECT_EQ(resolve_transports_exe_in(exe_folder_, data_dir()), "ffmpeg");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(TransportsResolver, ProcessResolutionUsesTheDataFolder) {
  place(data_dir() / "vantorelle-transports.exe", 0755);
  EXPECT_EQ(resolve_transports_exe(data_dir()), (data_dir() / "vantorelle-transports.exe").string());
}

}  // namespace
}  // namespace vantorelle
