#pragma once
// The real gateway binary run as a child process for whole-binary tests: a
// private data folder, stand-in desktop programs first on PATH, its log file
// watched with generous deadlines, plain HTTP to its port, signals, and its
// exit status. Also what it leaves behind: processes whose parent it was.
//
// Tests that use these bind the gateway's fixed port (8080) and belong in
// *_net_test.cpp files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"

namespace vantorelle::test {

using namespace std::chrono_literals;

// The gateway's fixed dashboard and API port, the line its log carries once
// it serves there, and the ingest port of the first site it adds (site-1).
inline constexpr std::uint16_t kGatewayPort = 8080;
inline const std::string kGatewayListening = "vantorelle listening on http://0.0.0.0:8080";
inline constexpr std::uint16_t kFirstSiteIngestPort = 5001;

// Stand-ins for the desktop's `xdg-open` and `zenity` in a private folder:
// each records its arguments and exits 0. Put bin_dir() first on PATH.
class DesktopStandIns {
 public:
  DesktopStandIns();
  ~DesktopStandIns();
  DesktopStandIns(const DesktopStandIns&) = delete;
  DesktopStandIns& operator=(const DesktopStandIns&) = delete;

  const std::filesystem::path& bin_dir() const { return dir_; }

  // The arguments (without the program name) of every finished call of
  // `program` ("xdg-open" or "zenity") so far, in call order.
  std::vector<std::vector<std::string>> calls(std::string_view program) const;
  // Polls until at least `count` calls of `program` have been recorded.
  bool wait_for_calls(std::string_view program, std::size_t count, std::chrono::milliseconds timeout = 20s) const;

 private:
  std::filesystem::path dir_;
};

struct GatewayOptions {
  // $ProgramData for the gateway: its data folder is program_data/TALQ/Vantorelle.
  std::filesystem::path program_data;
  // Put first on PATH (the stand-ins' folder); empty: PATH as inherited.
  std::filesystem::path path_first;
  // Further variables, set or replaced. Every other VANTORELLE_* variable of
  // the test's own environment is left out.
  std::vector<std::pair<std::string, std::string>> env;
  // Thumbnails at the gateway's own CPU priority
  // (VANTORELLE_THUMBNAIL_PRIORITY=normal) rather than its lowest: a test may
  // then wait for a thumbnail child to start, write or end, which on a
  // saturated machine a child at the lowest class may not do in any time.
  bool thumbnails_at_normal_priority = true;
};

class GatewayProcess {
 public:
  // Starts the binary (VANTORELLE_BINARY unless `binary` is given). Throws
  // std::runtime_error when it cannot be started.
  explicit GatewayProcess(GatewayOptions options, std::filesystem::path binary = {});
  // A gateway still running is killed (SIGKILL) and reaped.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path data_folder() const { return options_.program_data / "TALQ" / "Vantorelle"; }
  std::filesystem::path log_file() const { return data_folder() / "vantorelle.log"; }

  // The log file as it stands (shared by every gateway of the same data
  // folder); empty when it does not exist.
  std::string log_text() const;
  std::vector<std::string> log_lines() const;
  // Polls the log until it holds `line` as a whole line / `text` anywhere.
  // Fails early when the gateway has exited (after one last look).
  bool wait_for_log_line(std::string_view line, std::chrono::milliseconds timeout = 30s);
  bool wait_for_log_text(std::string_view text, std::chrono::milliseconds timeout = 30s);

  void send_signal(int signal);
  // Polls for the exit; the status once the gateway has exited (and has been
  // reaped), none at the deadline.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout = 60s);
  std::optional<ExitStatus> exit_status() const { return status_; }

  // What the sanitizers reported for this process, empty when nothing.
  std::string sanitizer_report() const;
  // For failure messages: the exit, the log and any sanitizer report.
  std::string describe() const;

 private:
  GatewayOptions options_;
  std::filesystem::path report_base_;
  ChildProcess child_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// "killed by signal 9" / "exit code 101".
std::string describe(const ExitStatus& status);

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// GET http://127.0.0.1:port/target with Connection: close; none when no
// whole answer arrived within the time-out.
std::optional<HttpReply> http_get(std::uint16_t port, std::string_view target,
                                  std::chrono::milliseconds timeout = 10s);
// GET /api/state of the gateway on kGatewayPort, parsed; null while it does
// not answer 200 with JSON.
nlohmann::json gateway_state();

// Any method ("POST", "DELETE", ...) with a body of the given type (no
// Content-Type header when `content_type` is empty), Connection: close.
std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string body = {}, std::string_view content_type = "application/json",
                                      std::chrono::milliseconds timeout = 10s);

struct ProcessEntry {
  pid_t pid = -1;
  char state = '?';       // as /proc shows it: R, S, Z (ended, not reaped), ...
  std::string command;    // the command line, arguments separated by blanks
  unsigned long long start_time = 0;  // in clock ticks since boot: tells a reused pid apart
};

// Every process whose parent is `parent`, from /proc.
std::vector<ProcessEntry> child_processes(pid_t parent);
// Whether that very process (same pid and start time) still exists, even
// as a zombie.
bool still_exists(const ProcessEntry& process);

// While it lives, this process adopts the orphans of its descendants: a
// child that a gateway left running (or a program it let go on purpose, as
// the opener of a browser) becomes a child of this process when the gateway
// exits, instead of vanishing under init.
class OrphanCatcher {
 public:
  OrphanCatcher();
  // Kills and reaps whatever is still adopted.
  ~OrphanCatcher();
  OrphanCatcher(const OrphanCatcher&) = delete;
  OrphanCatcher& operator=(const OrphanCatcher&) = delete;

  // Adopted processes: children of this process other than the gateways
  // started through GatewayProcess and other than `own`. Zombies among
  // them are reaped, and still listed.
  std::vector<ProcessEntry> adopted(const std::vector<pid_t>& own = {});
  // Waits until every adopted process has ended (and reaps it).
  bool wait_until_adopted_end(std::chrono::milliseconds timeout = 20s, const std::vector<pid_t>& own = {});
};

std::string describe(const std::vector<ProcessEntry>& processes);

}  // namespace vantorelle::test
