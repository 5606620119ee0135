/*
 * Tests the process-wide log. `append_log` adds a message, `open_log` points later lines at a
 * file, and `flush_log` is called before each read so that appended lines are in the file.
 * `test::log_text` reads what the default location holds under `ScopedProgramData`. The tests
 * check that each message ends in exactly one line feed and that files and folders get owner-only
 * modes. They also check that a deleted folder or moved file is recreated at its path, that an
 * unwritable folder loses only the message written then, and that concurrent writers never mix
 * lines.
 */
#include "common/log.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::ScopedProgramData;

TEST(AppendLogTest, LinesWaitForTheFileAndFollowItWhenItChanges) {
  ScopedProgramData pd;
  const fs::path first = pd.base() / "first.log";
  const fs::path second = pd.base() / "second.log";
  // Lines appended before the second `open_log` stay in the first file only.
  open_log(first);
  append_log("one");
  open_log(second);
  append_log("two");
  flush_log();
  EXPECT_EQ(read_file(first), "one\n");
  EXPECT_EQ(read_file(second), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendLogTest, EachMessageIsFollowedByExactlyOneLineFeed) {
  ScopedProgramData pd;
  append_log("system starting");
  append_log("");
  // A message that already ends in a line feed still gets one more, leaving an empty line.
  append_log("ends with a line feed\n");
  append_log("panic: first\nsecond");
  append_log("tray: no notification area");
  EXPECT_EQ(vantorelle::test::log_text(),
            "system starting\n"
            "\n"
            "ends with a line feed\n\n"
            "panic: first\nsecond\n"
            "tray: no notification area\n");
}

TEST(AppendLogTest, DeletedDataFolderIsRecreatedByTheNextLine) {
  ScopedProgramData pd;
  append_log("before");
  flush_log();
  // "before" goes with the removed folder, and the next line recreates the folder with mode 0700.
  fs::remove_all(pd.data_folder());
  append_log("after");
  flush_log();
  EXPECT_EQ(mode_of(pd.data_folder()), 0700u);
  EXPECT_EQ(vantorelle::test::log_text(), "after\n");
}

TEST(AppendLogTest, AMovedLogIsLeftBehindAndANewOneStartsAtThePath) {
  ScopedProgramData pd;
  const fs::path log = pd.data_folder() / "vantorelle.log";
  const fs::path moved = pd.base() / "old.txt";
  open_log(log);
  append_log("before the move");
  flush_log();
  fs::rename(log, moved);
  // Within a second of the move the lines come out at the path again; the
  // ones written meanwhile stay with the moved file, none is lost.
  int written = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round writes one numbered line. Only the line written in the round the file reappears
  // lands at the path, which is why the new text must begin with `line <written>`.
  while (!fs::exists(log)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the writer never left the moved file";
    // Paces the lines while the writer has yet to notice the move.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    append_log("line " + std::to_string(++written));
    flush_log();
  }
  append_log("after the move");
  flush_log();
  const std::string old_text = read_file(moved);
  const std::string new_text = read_file(log);
  EXPECT_EQ(old_text.rfind("before the move\n", 0), 0u) << old_text;
  EXPECT_EQ(new_text, "line " + std::to_string(written) + "\nafter the move\n");
  EXPECT_EQ(old_text.find("after the move"), std::string::npos);
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(AppendLogTest, UnwritableFolderLosesOnlyThatMessage) {
  ScopedProgramData pd;
  // Occupies the path the data folder needs, so the folder can't be made while this file stays.
  test::write_file(pd.base() / "TALQ", "a file where the folder should be");
  append_log("lost");
  flush_log();
  EXPECT_FALSE(fs::exists(pd.data_folder()));
  fs::remove(pd.base() / "TALQ");
  append_log("kept");
  flush_log();
  EXPECT_EQ(vantorelle::test::log_text(), "kept\n");
}

TEST(AppendLogTest, ConcurrentWritersNeverTearOrInterleaveLines) {
  ScopedProgramData pd;
  constexpr int kThreads = 16;
  constexpr int kLines = 150;
  // Long lines (up to 12 KiB) make a torn write visible if it ever happens.
  auto line_for = [](int t, int n) {
    const std::string head = "writer " + std::to_string(t) + " line " + std::to_string(n) + " ";
    // Lengths run from 0 to 11999; for example, t=1 and n=2 give (131 + 1954) % 12000 = 2085
    // copies of 'b'.
    return head + std::string(static_cast<std::size_t>((t * 131 + n * 977) % 12000), static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &line_for] {
      for (int n = 0; n < kLines; ++n) append_log(line_for(t, n));
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = vantorelle::test::log_text();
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
    // A torn or interleaved line would break this header parse or the whole-line comparison below.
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
