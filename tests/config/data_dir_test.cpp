#include "config/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedProgramData;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets or clears one variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirTest, FolderLivesUnderProgramDataAndIsPrivate) {
  ScopedProgramData pd;
  const fs::path dir = data_dir();
  EXPECT_EQ(dir, pd.base() / "TALQ" / "Vantorelle");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(log_file_path(), dir / "vantorelle.log");

  // Never cached: a changed variable moves the folder at the next call.
  ScopedProgramData other;
  EXPECT_EQ(data_dir(), other.base() / "TALQ" / "Vantorelle");
}

TEST(DataDirTest, BaseWithoutProgramData) {
  ScopedEnv no_pd("ProgramData", nullptr);
  if (::geteuid() == 0) {
    EXPECT_EQ(program_data_base(), fs::path("/var/lib"));
    return;
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(program_data_base(), fs::path("/srv/xdg"));
  }
  ScopedEnv home("HOME", "/home/op");
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/xdg"}) {
    ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    EXPECT_EQ(program_data_base(), fs::path("/home/op/.local/share")) << (xdg_value ? xdg_value : "(unset)");
  }
}

// An empty value would otherwise put the data folder under the working folder.
TEST(DataDirTest, EmptyProgramDataCountsAsUnset) {
  fs::path unset;
  {
    ScopedEnv no_pd("ProgramData", nullptr);
    unset = program_data_base();
  }
  ScopedEnv empty("ProgramData", "");
  EXPECT_EQ(program_data_base(), unset);
}

TEST(AppendLogTest, EachMessageIsFollowedByExactlyOneLineFeed) {
  ScopedProgramData pd;
  append_log("system starting");
  append_log("");
  append_log("ends with a line feed\n");
  append_log("panic: first\nsecond");
  append_log("tray: no notification area");
  EXPECT_EQ(read_file(log_file_path()),
            "system starting\n"
            "\n"
            "ends with a line feed\n\n"
            "panic: first\nsecond\n"
            "tray: no notification area\n");
}

TEST(AppendLogTest, DeletedDataFolderIsRecreatedByTheNextLine) {
  ScopedProgramData pd;
  append_log("before");
  fs::remove_all(pd.data_folder());
  append_log("after");
  EXPECT_EQ(mode_of(pd.data_folder()), 0700u);
  EXPECT_EQ(read_file(pd.data_folder() / "vantorelle.log"), "after\n");
}

TEST(AppendLogTest, UnwritableFolderLosesOnlyThatMessage) {
  ScopedProgramData pd;
  test::write_file(pd.base() / "TALQ", "a file where the folder should be");
  append_log("lost");
  EXPECT_FALSE(fs::exists(pd.data_folder()));
  fs::remove(pd.base() / "TALQ");
  append_log("kept");
  EXPECT_EQ(read_file(pd.data_folder() / "vantorelle.log"), "kept\n");
}

TEST(AppendLogTest, ConcurrentWritersNeverTearOrInterleaveLines) {
  ScopedProgramData pd;
  constexpr int kThreads = 16;
  constexpr int kLines = 150;
  // Long lines (up to 12 KiB) make a torn write visible if it ever happens.
  auto line_for = [](int t, int n) {
    const std::string head = "writer " + std::to_string(t) + " line " + std::to_string(n) + " ";
    return head + std::string(static_cast<std::size_t>((t * 131 + n * 977) % 12000), static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &line_for] {
      for (int n = 0; n < kLines; ++n) append_log(line_for(t, n));
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = read_file(log_file_path());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int total = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d ", &t, &n), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    // Each writer's lines appear whole and in the order it wrote them.
    ASSERT_EQ(n, next[t]) << "writer " << t;
    ASSERT_EQ(line, line_for(t, n)) << "writer " << t << " line " << n;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace vantorelle
