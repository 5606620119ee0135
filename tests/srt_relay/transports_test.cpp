/*
 * Tests for choosing the transports program: resolve_transports_exe_in prefers an ffmpeg in the
 * program's own folder, then a cached copy in the data folder, and otherwise returns bare "ffmpeg"
 * for a PATH search. Each test builds bin and data folders under a scoped base and places stub
 * scripts with chosen modes, owners or headers. It then checks the chosen path and the log lines.
 * A copy refused by the resolver, or one that fails to start under spawn_transports, gives way to
 * "ffmpeg", and the reason is logged once.
 */
#include "srt_relay/transports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <unistd.h>
#include <cerrno>

#include "common/child_process.hpp"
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
    // Each test gets fresh bin and data folders under its own base, so placed files never leak
    // between tests.
    exe_folder_ = program_data_.base() / "bin";
    data_folder_ = program_data_.base() / "data";
    fs::create_directories(exe_folder_);
    fs::create_directories(data_folder_);
  }

  // A shell-script stub has a header the system can start, so the mode passed here alone decides
  // whether the file counts as runnable.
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
  // 0644 has no execute bit, so an otherwise valid copy is still passed over.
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
  // Even with the process's data folder from data_dir(), nothing is taken from the temporary
  // folder.
  EXPECT_EQ(resolve_transports_exe_in(exe_folder_, data_dir()), "ffmpeg");
  // The old value is restored so later tests see the environment they started with.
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

TEST_F(TransportsResolver, ACachedCopyOthersCouldHaveWrittenIsNeverRun) {
  // Whoever can write the copy or its folder could make us run anything.
  const fs::path cached = data_folder_ / "vantorelle-transports.exe";
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    uid_t file_owner;    // 0: ourselves (these tests run as root or as the owner)
    uid_t folder_owner;
    const char* reason;  // none: the copy is run
  };
  // The effective uid is the owner that chown below restores and the one the resolver must match.
  const uid_t us = ::geteuid();
  const uid_t nobody = 65534;
  std::vector<Case> cases = {
      {"private", 0700, 0755, us, us, nullptr},
      {"folder readable by all", 0755, 0755, us, us, nullptr},
      {"folder writable by all", 0777, 0755, us, us, "its folder is writable by other users (mode 0777)"},
      {"folder writable by the group", 0770, 0755, us, us, "its folder is writable by other users (mode 0770)"},
      {"copy writable by all", 0700, 0777, us, us, "it is writable by other users (mode 0777)"},
      {"copy writable by the group", 0700, 0775, us, us, "it is writable by other users (mode 0775)"},
  };
  // Only root may chown a file to another user, so the ownership cases run only as root.
  if (us == 0) {
    cases.push_back({"copy of another user", 0700, 0755, nobody, us, "it belongs to another user (uid 65534)"});
    cases.push_back({"folder of another user", 0755, 0755, us, nobody, "its folder belongs to another user (uid 65534)"});
  }
  // Each case ends by returning the folder to us with mode 0700, so the next case starts from the
  // private setup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_log();
    place(cached, c.file_mode);
    // A gid of -1 leaves the group unchanged; only the owner is under test.
    ASSERT_EQ(::chown(cached.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(data_folder_.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(data_folder_.c_str(), c.folder_mode), 0);
    if (c.reason == nullptr) {
      EXPECT_EQ(resolve(), cached.string());
      EXPECT_EQ(test::log_text(), "");
    } else {
      // Resolving twice while expecting one log line checks that the same refusal is not reported
      // again.
      EXPECT_EQ(resolve(), "ffmpeg");
      EXPECT_EQ(resolve(), "ffmpeg");
      const auto lines = test::log_lines();
      ASSERT_EQ(lines.size(), 1u) << "said once";
      EXPECT_NE(lines[0].find("transports: not running " + cached.string() + ": " + c.reason +
                              "; using \"ffmpeg\" from PATH instead"),
                std::string::npos)
          << lines[0];
    }
    ::chown(data_folder_.c_str(), us, static_cast<gid_t>(-1));
    ::chmod(data_folder_.c_str(), 0700);
  }
}

TEST_F(TransportsResolver, ACachedCopyThatCannotStartHereIsPassedOver) {
  // A verified download from an earlier run that is no program for this
  // machine would fail every start with "Exec format error".
  const fs::path cached = data_folder_ / "vantorelle-transports.exe";
  std::string own_head(20, '\0');
  {
    // The first 20 bytes of the running test binary are an ELF header this machine can run.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.read(own_head.data(), 20);
  }
  std::string other_machine = own_head;
  // Byte 18 is the low byte of e_machine; XOR with 0x7F turns it into a different machine value.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7F);
  std::string other_class = own_head;
  // Byte 4 is the ELF class, 1 for 32-bit and 2 for 64-bit; swapping it gives the other class.
  other_class[4] = static_cast<char>(other_class[4] == 1 ? 2 : 1);
  struct Case {
    const char* name;
    std::string content;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"script", "#!/bin/sh\nexit 0\n", true},
      {"program of this machine", own_head + std::string(64, '\0'), true},
      {"windows program", std::string("MZ\x90\0", 4) + std::string(200, '\0'), false},
      {"another machine's program", other_machine + std::string(64, '\0'), false},
      {"another class of program", other_class + std::string(64, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cached, c.content);
    ::chmod(cached.c_str(), 0755);
    EXPECT_EQ(resolve(), c.runs ? cached.string() : "ffmpeg");
  }
  // One reason, said once for the run.
  const auto lines = test::log_lines();
  // Across all six cases, the refusals produce a single log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("it can't be run here (Exec format error"), std::string::npos) << lines[0];
}

TEST_F(TransportsResolver, ACachedCopyThatFailsWithAnExecFormatErrorGivesWayToTheNextCandidate) {
  // A program for this machine by its header that the system still cannot
  // start: every start would fail for good.
  const fs::path cached = data_folder_ / "vantorelle-transports.exe";
  std::string broken(64, '\0');
  {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    // 64 bytes cover the whole ELF64 file header.
    self.read(broken.data(), 64);
  }
  ASSERT_EQ(broken[4], 2) << "a 64-bit program header is assumed";
  // Bytes 56–57 are e_phnum in an ELF64 header; with zero program headers the header still looks
  // valid, but execve fails with ENOEXEC.
  broken[56] = broken[57] = '\0';  // no program headers
  write_file(cached, broken);
  ::chmod(cached.c_str(), 0755);
  // The header check alone accepts this copy, so the failure only shows when it is started.
  ASSERT_EQ(resolve(), cached.string());
  const auto direct = ChildProcess::spawn(cached.string(), {"-version"});
  ASSERT_FALSE(direct);
  ASSERT_EQ(direct.error().value(), ENOEXEC);

  std::string program = resolve();
  for (int start = 0; start < 3; ++start) {
    // spawn_transports updates program in place: after the ENOEXEC it starts "ffmpeg" from PATH
    // instead, and later starts use that directly.
    auto child = spawn_transports(program, data_folder_, {"-version"});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(program, "ffmpeg");
    EXPECT_TRUE(child->wait()->success());
  }
  // The failed copy stays passed over for later resolutions.
  EXPECT_EQ(resolve(), "ffmpeg");
  const auto lines = test::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("transports: not running " + cached.string() +
                          ": it failed to start (Exec format error); using \"ffmpeg\" from PATH instead"),
            std::string::npos)
      << lines[0];

  // A new copy in its place is tried again.
  fs::remove(cached);
  // A replacement file at the same path is judged afresh and accepted.
  place(cached, 0755);
  EXPECT_EQ(resolve(), cached.string());
}

TEST_F(TransportsResolver, ALinkInPlaceOfTheCachedCopyIsNotFollowed) {
  place(program_data_.base() / "elsewhere", 0755);
  // The link target is a valid executable, so only the link itself can be the reason for refusal.
  fs::create_symlink(program_data_.base() / "elsewhere", data_folder_ / "vantorelle-transports.exe");
  EXPECT_EQ(resolve(), "ffmpeg");
  EXPECT_NE(test::log_text().find("it is a symbolic link"), std::string::npos);
}

}  // namespace
}  // namespace vantorelle
