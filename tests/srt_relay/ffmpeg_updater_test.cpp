#include "srt_relay/ffmpeg_updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_http_server.hpp"
#include "support/process_groups.hpp"
#include "support/scoped_program_data.hpp"
#include "support/sha256_hex.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::CannedReply;
using test::LoopbackHttpServer;
using test::read_file;
using test::write_file;
using testing::sha256_hex;

constexpr const char* kPrefix = "ffmpeg_updater: ";
const std::string kCouldntCheck = "ffmpeg_updater: couldn't check for an update, staying on the current copy: ";
const std::string kDownloadFailed = "ffmpeg_updater: update download failed, keeping whatever was already cached: ";
const std::string kDownloading = "ffmpeg_updater: downloading an updated vantorelle-transports.exe...";
const std::string kUpdated = "ffmpeg_updater: cached vantorelle-transports.exe updated";
const std::string kUpToDate = "ffmpeg_updater: cached vantorelle-transports.exe is already up to date";

// Stands in for FFmpeg: answers -version as FFmpeg does.
const std::string kNewProgram = "#!/bin/sh\necho 'ffmpeg version 8.1.2 Copyright (c) 2000-2026 the FFmpeg developers'\n";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

CannedReply reply(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string manifest_for(const std::string& digest) { return R"({"sha256":")" + digest + R"("})"; }

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = data_dir();
    settings_.data_folder = folder_;
    settings_.server_base = server_.base_url();
  }

  // The updater's log lines written by one run.
  std::vector<std::string> run() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_update_check(settings_, pool_), boost::asio::detached);
    io.run();
    std::vector<std::string> lines;
    std::istringstream log(vantorelle::test::log_text());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind(kPrefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  fs::path exe() const { return folder_ / "vantorelle-transports.exe"; }
  fs::path sidecar() const { return folder_ / "vantorelle-transports.exe.sha256"; }
  fs::path tmp() const { return folder_ / "vantorelle-transports.exe.tmp"; }

  void serve_program(const std::string& body) { server_.set_reply("/updates/vantorelle-transports.exe", reply(200, body)); }
  void serve_manifest(const std::string& body) { server_.set_reply("/updates/manifest.json", reply(200, body)); }
  std::size_t downloads() const { return server_.hits("/updates/vantorelle-transports.exe"); }

  void place_old_copy() {
    write_file(exe(), "old program");
    write_file(sidecar(), sha256_hex("old program"));
  }
  void expect_old_copy_untouched() {
    EXPECT_EQ(read_file(exe()), "old program");
    EXPECT_EQ(read_file(sidecar()), sha256_hex("old program"));
    EXPECT_FALSE(fs::exists(tmp()));
  }

  test::ScopedProgramData program_data_;
  LoopbackHttpServer server_;
  fs::path folder_;
  UpdaterSettings settings_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(Updater, UpperCaseManifestMatchesLowerCaseSidecarWithLineEnd) {
  const std::string digest = sha256_hex("installed");
  write_file(exe(), "installed");
  write_file(sidecar(), digest + "\n");
  serve_manifest(manifest_for(upper(digest)));
  serve_program(kNewProgram);

  EXPECT_EQ(run(), std::vector<std::string>{kUpToDate});
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(exe()), "installed");
  EXPECT_EQ(read_file(sidecar()), digest + "\n");
}

TEST_F(Updater, MatchingSidecarWithoutTheProgramDownloads) {
  const std::string digest = sha256_hex(kNewProgram);
  write_file(sidecar(), digest);
  serve_manifest(manifest_for(digest));
  serve_program(kNewProgram);

  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kUpdated}));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read_file(exe()), kNewProgram);
}

TEST_F(Updater, SuccessfulUpdateReplacesProgramAndSidecar) {
  place_old_copy();
  const std::string digest = sha256_hex(kNewProgram);
  serve_manifest(R"({"version":"8.1", "sha256":")" + upper(digest) + R"(", "extra":{"sha256":1}})");
  serve_program(kNewProgram);
  const mode_t old_mask = ::umask(077);  // must not strip the program's execute bits

  const auto lines = run();
  ::umask(old_mask);
  EXPECT_EQ(lines, (std::vector<std::string>{kDownloading, kUpdated}));
  EXPECT_EQ(read_file(exe()), kNewProgram);
  EXPECT_EQ(read_file(sidecar()), digest);  // lower case, no line end
  EXPECT_FALSE(fs::exists(tmp()));
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The next run finds it current.
  EXPECT_EQ(run().back(), kUpToDate);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(Updater, ArrayFormManifestIsAccepted) {
  serve_manifest(R"([")" + sha256_hex(kNewProgram) + R"("])");
  serve_program(kNewProgram);
  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kUpdated}));
}

TEST_F(Updater, ManifestProblemsChangeNothing) {
  struct Case {
    const char* name;
    CannedReply manifest;
    std::string expected_start;  // of the reason
  };
  const std::string d = sha256_hex(kNewProgram);
  const std::vector<Case> cases = {
      {"404", reply(404, "no"), "manifest fetch returned 404 Not Found"},
      {"500", reply(500, manifest_for(d)), "manifest fetch returned 500 Internal Server Error"},
      {"not json", reply(200, "<html>hi</html>"), "manifest wasn't valid JSON: "},
      {"empty", reply(200, ""), "manifest wasn't valid JSON: "},
      {"no sha256", reply(200, R"({"version":"1"})"), "manifest wasn't valid JSON: "},
      {"number", reply(200, R"({"sha256":12})"), "manifest wasn't valid JSON: "},
      {"null", reply(200, R"({"sha256":null})"), "manifest wasn't valid JSON: "},
      {"twice", reply(200, R"({"sha256":")" + d + R"(","sha256":")" + d + R"("})"), "manifest wasn't valid JSON: "},
      {"trailing", reply(200, manifest_for(d) + " x"), "manifest wasn't valid JSON: "},
      {"two objects", reply(200, manifest_for(d) + manifest_for(d)), "manifest wasn't valid JSON: "},
      {"empty array", reply(200, "[]"), "manifest wasn't valid JSON: "},
      {"two strings", reply(200, R"([")" + d + R"(","x"])"), "manifest wasn't valid JSON: "},
      {"bare string", reply(200, R"(")" + d + R"(")"), "manifest wasn't valid JSON: "},
      {"too large", reply(200, manifest_for(d) + std::string(100000, ' ')), "manifest wasn't valid JSON: "},
  };
  place_old_copy();
  serve_program(kNewProgram);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_reply("/updates/manifest.json", c.manifest);
    const auto lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(kCouldntCheck + c.expected_start, 0), 0u) << lines.back();
    expect_old_copy_untouched();
  }
  EXPECT_EQ(downloads(), 0u);
  // Each run wrote exactly one line.
  EXPECT_EQ(run().size(), cases.size() + 1);
}

TEST_F(Updater, MismatchedDownloadLogsBothDigestsAndWritesNothing) {
  place_old_copy();
  const std::string wanted = sha256_hex("what the manifest promised");
  serve_manifest(manifest_for(upper(wanted)));
  serve_program(kNewProgram);

  EXPECT_EQ(run(), (std::vector<std::string>{
                       kDownloading, kDownloadFailed + "downloaded content's sha256 (" + sha256_hex(kNewProgram) +
                                         ") didn't match the manifest's (" + wanted + ") -- discarding"}));
  expect_old_copy_untouched();
}

TEST_F(Updater, DownloadFailuresKeepTheCachedCopy) {
  struct Case {
    const char* name;
    CannedReply program;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"500", reply(500, kNewProgram), "download returned 500 Internal Server Error"},
      {"404", reply(404, kNewProgram), "download returned 404 Not Found"},
      {"too large", reply(200, kNewProgram + std::string(4096, '#')), "response body exceeds the limit of 4096 bytes"},
  };
  settings_.max_program_bytes = 4096;
  place_old_copy();
  serve_manifest(manifest_for(sha256_hex(kNewProgram)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_reply("/updates/vantorelle-transports.exe", c.program);
    const auto lines = run();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kDownloading);
    EXPECT_EQ(lines.back(), kDownloadFailed + c.expected_start);
    expect_old_copy_untouched();
  }
}

TEST_F(Updater, FailedRenameLeavesTheTemporaryFileAndTheOldSidecar) {
  // A folder in the program's place cannot be replaced by a file, as a
  // program in use cannot be on some systems.
  fs::create_directories(exe() / "busy");
  write_file(sidecar(), "old digest");
  serve_manifest(manifest_for(sha256_hex(kNewProgram)));
  serve_program(kNewProgram);

  const auto lines = run();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back().rfind(kDownloadFailed + "couldn't replace ", 0), 0u) << lines.back();
  EXPECT_EQ(read_file(tmp()), kNewProgram);
  EXPECT_EQ(read_file(sidecar()), "old digest");
}

TEST_F(Updater, NoServerConfiguredMakesNoRequest) {
  place_old_copy();
  settings_.server_base.reset();
  EXPECT_EQ(run(), std::vector<std::string>{kCouldntCheck + "no update server is configured"});
  EXPECT_EQ(server_.total_hits(), 0u);
  expect_old_copy_untouched();
}

TEST_F(Updater, UnreachableServerIsACouldntCheck) {
  place_old_copy();
  {
    LoopbackHttpServer gone;
    settings_.server_base = gone.base_url();
  }
  const auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kCouldntCheck, 0), 0u);
  EXPECT_GT(lines[0].size(), kCouldntCheck.size());
  expect_old_copy_untouched();
}

TEST_F(Updater, AStopAbandonsARequestInFlightSilently) {
  // A server that takes far longer than the stop: the check must give up on
  // the stop, not on the 30 s time-out, and a check cut short by the
  // gateway's own stop is no failure worth a log line.
  place_old_copy();
  std::atomic<bool> stop{false};
  settings_.stop = &stop;

  CannedReply slow_manifest = reply(200, manifest_for(sha256_hex(kNewProgram)));
  slow_manifest.delay = std::chrono::seconds(60);
  server_.set_reply("/updates/manifest.json", slow_manifest);
  std::thread stopper([&] {
    test::eventually([&] { return server_.hits("/updates/manifest.json") == 1; });
    stop = true;
  });
  EXPECT_EQ(run(), std::vector<std::string>{});
  stopper.join();
  expect_old_copy_untouched();

  // The same while the program is being downloaded.
  stop = false;
  serve_manifest(manifest_for(sha256_hex(kNewProgram)));
  CannedReply slow_program = reply(200, kNewProgram);
  slow_program.delay = std::chrono::seconds(60);
  server_.set_reply("/updates/vantorelle-transports.exe", slow_program);
  std::thread stopper2([&] {
    test::eventually([&] { return downloads() == 1; });
    stop = true;
  });
  EXPECT_EQ(run(), std::vector<std::string>{kDownloading});
  stopper2.join();
  expect_old_copy_untouched();
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(Updater, OnlyHttpsOrLoopbackServersAreAsked) {
  // Each of these reaches the loopback stand-in, but none of them is
  // loopback by its address, so a program fetched from it could have been
  // replaced on the way.
  place_old_copy();
  serve_manifest(manifest_for(sha256_hex(kNewProgram)));
  serve_program(kNewProgram);
  const std::string port = std::to_string(server_.port());
  const std::vector<std::string> refused = {
      "http://0.0.0.0:" + port,
      "http://[::ffff:127.0.0.1]:" + port,
      "http://127.0.0.1.example:" + port,
      "ftp://127.0.0.1:" + port,
      "http://user@127.0.0.1:" + port,
      "http://user:secret@0.0.0.0:" + port,
  };
  for (const auto& address : refused) {
    SCOPED_TRACE(address);
    settings_.server_base = address;
    const auto lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(kCouldntCheck + "the update server address is refused: ", 0), 0u) << lines.back();
    EXPECT_EQ(lines.back().find("secret"), std::string::npos) << "an address may carry a password";
  }
  EXPECT_EQ(server_.total_hits(), 0u);
  expect_old_copy_untouched();
  // Each refusal was one line.
  EXPECT_EQ(run().size(), refused.size() + 1);
}

TEST_F(Updater, ADownloadThatDoesNotRunAsFfmpegIsDiscarded) {
  struct Case {
    const char* name;
    std::string body;
    std::string reason;  // inside the parentheses of the line
  };
  const std::vector<Case> cases = {
      {"windows program", "MZ\x90\x00\x03\x00\x00\x00this program cannot be run in DOS mode" + std::string(4096, '\0'),
       "it doesn't start: Exec format error"},
      {"says something else", "#!/bin/sh\necho 'hello'\n", "\"-version\" doesn't say it is FFmpeg"},
      {"fails", "#!/bin/sh\necho 'ffmpeg version 8'\nexit 3\n", "\"-version\" exited with status 3"},
  };
  place_old_copy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(manifest_for(sha256_hex(c.body)));
    serve_program(c.body);
    EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kDownloadFailed + "the downloaded program doesn't run as "
                                                                              "FFmpeg (" + c.reason + ") -- discarding"}));
    expect_old_copy_untouched();
    test::clear_log();  // one case's lines at a time
  }
}

// A sound FFmpeg has taken 5.5 s to answer "-version" on a machine at a
// load average near 100, and a good update was thrown away for it, the log
// blaming the program. The trial waits for such a machine; one that still
// runs out of time is said as the time-out it is, keeps the cached copy, and
// the next start tries the update again.
TEST_F(Updater, ASlowTrialRunIsWaitedForAndATimeOutBlamesTheMachineNotTheProgram) {
  const std::string slow =
      "#!/bin/sh\nsleep 6\necho 'ffmpeg version 8.1.2 Copyright (c) 2000-2026 the FFmpeg developers'\n";
  place_old_copy();
  serve_manifest(manifest_for(sha256_hex(slow)));
  serve_program(slow);

  settings_.probe_limit = std::chrono::milliseconds(300);
  const std::string timed_out = kDownloadFailed +
                                "the trial run of the downloaded program timed out (\"-version\" didn't finish within "
                                "300 ms): the machine is too busy to tell whether it works -- trying again at the next "
                                "start";
  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, timed_out}));
  expect_old_copy_untouched();
  test::clear_log();

  // The next start, with the trial's own limit: just as slow, and taken.
  settings_.probe_limit = UpdaterSettings{}.probe_limit;
  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kUpdated}));
  EXPECT_EQ(read_file(exe()), slow);
  EXPECT_EQ(downloads(), 2u);
}

// A downloaded program that starts a child of its own in the background
// (a `sleep`, which holds the trial's output open too) and writes down its
// own pid, which names the trial's process group, and the child's; then
// does `then`.
std::string program_leaving_a_child(const fs::path& folder, const std::string& then) {
  return "#!/bin/sh\necho $$ > " + (folder / "trial.pid").string() + "\nsleep 600 &\necho $! > " +
         (folder / "background.pid").string() + "\n" + then;
}

// The pid a file holds once its line is whole.
std::optional<pid_t> pid_in(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::string text = read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// Whether nothing of the trial whose pids the folder holds runs any more.
::testing::AssertionResult nothing_of_the_trial_runs(const fs::path& folder) {
  const auto trial = pid_in(folder / "trial.pid");
  const auto background = pid_in(folder / "background.pid");
  if (!trial || !background) return ::testing::AssertionFailure() << "the program never started its child";
  const bool ended = testing::eventually([&] { return testing::running_in_group(*trial).empty(); });
  if (!ended) {
    return ::testing::AssertionFailure() << "still running in the trial's group: "
                                         << ::testing::PrintToString(testing::running_in_group(*trial));
  }
  if (testing::proc_state_and_group(*background).first != 'Z' && ::kill(*background, 0) == 0) {
    return ::testing::AssertionFailure() << "its child " << *background << " still runs";
  }
  return ::testing::AssertionSuccess();
}

// A downloaded program that started a child and then hung left that child
// running after its trial timed out, and after the gateway stopped. No
// process of a trial outlives it: not when its time runs out, and not when
// it answers and exits, leaving a child behind that holds its output open
// (the trial then no longer waits for that child either).
TEST_F(Updater, NoProcessOfATrialOutlivesIt) {
  struct Case {
    const char* name;
    std::string then;
    std::chrono::milliseconds limit;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"hangs until its time runs out", "sleep 600\n", std::chrono::milliseconds(2000),
       {kDownloading, kDownloadFailed + "the trial run of the downloaded program timed out (\"-version\" didn't "
                                        "finish within 2000 ms): the machine is too busy to tell whether it works -- "
                                        "trying again at the next start"}},
      {"answers and exits", "echo 'ffmpeg version 8.1.2 Copyright (c) 2000-2026 the FFmpeg developers'\n",
       UpdaterSettings{}.probe_limit, {kDownloading, kUpdated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_log();
    fs::remove(folder_ / "trial.pid");
    fs::remove(folder_ / "background.pid");
    const std::string program = program_leaving_a_child(folder_, c.then);
    serve_manifest(manifest_for(sha256_hex(program)));
    serve_program(program);
    settings_.probe_limit = c.limit;
    EXPECT_EQ(run(), c.lines);
    EXPECT_TRUE(nothing_of_the_trial_runs(folder_));
  }
}

// The gateway stops while a trial runs: its shutdown abandons the trial,
// and no process of it is left.
TEST_F(Updater, AGatewayThatStopsDuringATrialLeavesNoProcessOfIt) {
  const std::string program = program_leaving_a_child(folder_, "sleep 600\n");
  serve_manifest(manifest_for(sha256_hex(program)));
  serve_program(program);
  {
    Runtime runtime(2, 2);
    (void)spawn_task(runtime.executor(), "ffmpeg_updater", run_update_check(settings_, runtime.blocking_pool()));
    ASSERT_TRUE(testing::eventually(
        [&] { return pid_in(folder_ / "trial.pid") && pid_in(folder_ / "background.pid"); }, std::chrono::seconds(60)));
    runtime.shutdown();
  }
  EXPECT_TRUE(nothing_of_the_trial_runs(folder_));
}

TEST_F(Updater, NothingIsDownloadedIntoAFolderOthersCanWrite) {
  // Anyone who can write the folder could swap the download before its
  // trial run, and the gateway would run their program.
  serve_manifest(manifest_for(sha256_hex(kNewProgram)));
  serve_program(kNewProgram);
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kDownloadFailed + "nothing is downloaded into " +
                                                               folder_.string() +
                                                               ": its folder is writable by other users (mode 0777)"}));
  ::chmod(folder_.c_str(), 0700);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(fs::exists(exe()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(Updater, TheRealFfmpegPassesItsTrial) {
  const std::string real = read_file("/usr/bin/ffmpeg");
  ASSERT_FALSE(real.empty());
  serve_manifest(manifest_for(sha256_hex(real)));
  serve_program(real);
  EXPECT_EQ(run(), (std::vector<std::string>{kDownloading, kUpdated}));
  EXPECT_EQ(read_file(exe()), real);
}

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Updater, ALargeDownloadIsNotHeldInMemory) {
  // 64 MiB that the stand-in never holds whole; held in memory by the
  // updater, the process's peak would grow by at least as much.
  std::string piece(1024 * 1024, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 4096);
  constexpr std::size_t kPieces = 64;
  Sha256 expected;
  for (std::size_t i = 0; i < kPieces; ++i) expected.update(piece);
  serve_manifest(manifest_for(expected.finish_hex()));
  CannedReply large = reply(200, piece);
  large.repeat = kPieces;
  server_.set_reply("/updates/vantorelle-transports.exe", large);

  const long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  // Noise is no program, but it arrived whole: its digest matched.
  const auto lines = run();
  const long grown = peak_resident_kib() - before;
  EXPECT_EQ(lines, (std::vector<std::string>{kDownloading, kDownloadFailed + "the downloaded program doesn't run as "
                                                                            "FFmpeg (it doesn't start: Exec format "
                                                                            "error) -- discarding"}));
  EXPECT_LT(grown, 24 * 1024) << "peak resident set grew by " << grown << " KiB for a 65536 KiB download";
}

TEST(CachedTransportsDigest, ReadsTrimmedAndLowerCased) {
  test::ScopedProgramData program_data;
  const fs::path folder = data_dir();
  const fs::path sidecar = folder / "vantorelle-transports.exe.sha256";
  EXPECT_EQ(read_cached_transports_sha256(folder), std::nullopt);

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ABCdef", "abcdef"},
      {"  abc\r\n", "abc"},
      {"\xC2\xA0" "abc\t", "abc"},  // a no-break space is white space too
      {"", ""},
      {"ab\xFF", std::nullopt},     // not UTF-8
      {"\xC0\xAF", std::nullopt},   // overlong form
  };
  for (const auto& [content, expected] : cases) {
    write_file(sidecar, content);
    EXPECT_EQ(read_cached_transports_sha256(folder), expected) << content;
  }
}

}  // namespace
}  // namespace vantorelle
