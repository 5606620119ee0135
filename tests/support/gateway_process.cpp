/*
 * Runs the gateway binary as a child process with a filtered environment, a private ProgramData
 * folder and sanitizer log paths, then watches its log file and exit status by polling every 2 ms.
 * One mutex guards a file-wide set of live gateway pids, which is updated at spawn, at reap and at
 * destruction. OrphanCatcher uses that set to tell those children apart from processes it adopted
 * through the subreaper flag. Recording scripts for xdg-open and zenity append NUL-separated
 * argument records that calls() parses back. Each HTTP request runs one coroutine on its own
 * io_context, and the /proc readers parse stat and cmdline to list children.
 */
#include "support/gateway_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/eventually.hpp"
#include "support/process_groups.hpp"

extern char** environ;

namespace vantorelle::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the returned string
// names the folder that was actually made.
fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Every wait in this file rechecks its condition at 2 ms intervals until it holds or the timeout
// passes.
bool poll(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return testing::eventually(condition, timeout, std::chrono::milliseconds(2));
}

// The gateways started here that are not reaped yet: they are children of
// this process but not orphans.
std::mutex live_gateways_mutex;
std::set<pid_t> live_gateways;

// A stand-in writes one record per call: the number of arguments, then
// each argument, every field ended by a NUL (which no argument can hold).
std::string stand_in_script(const fs::path& calls_file) {
  // printf reuses its format for each argument, so every field ends with a NUL, and >> appends one
  // record per call: `zenity a b` adds "2\0a\0b\0".
  return "#!/bin/sh\n"
         "# Stand-in desktop program for tests: records its arguments, does nothing else.\n"
         "printf '%s\\0' \"$#\" \"$@\" >> '" +
         calls_file.string() + "'\n";
}

std::vector<std::vector<std::string>> parse_calls(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(text.substr(start, nul - start));
  }
  std::vector<std::vector<std::string>> calls;
  // Each record is a count followed by that many fields. For the fields [2, a, b, 1, c], this
  // yields the calls [a, b] and [c].
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields[i]);
    if (i + 1 + count > fields.size()) break;  // a record still being written
    calls.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       fields.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
    i += 1 + count;
  }
  return calls;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string variable_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The sanitizers write their reports to files (the gateway's standard
// error is /dev/null), after whatever options the test run already sets.
std::string with_log_path(const char* inherited, const fs::path& base) {
  // With ASAN_OPTIONS=halt_on_error=1 inherited, the result is "halt_on_error=1:log_path=<base>".
  // With nothing inherited, it is just "log_path=<base>".
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  return options + "log_path=" + base.string();
}

asio::awaitable<void> request_once(beast::tcp_stream& stream, asio::ip::tcp::endpoint endpoint,
                                   http::request<http::string_body> req, std::optional<HttpReply>& out) {
  co_await stream.async_connect(endpoint, asio::use_awaitable);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port()));
  req.set(http::field::connection, "close");
  // prepare_payload sets Content-Length (or nothing for an empty body) from the body that was
  // already filled in.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  HttpReply reply;
  reply.status = res.result_int();
  reply.content_type = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());
  // out is set only after a whole response has been parsed. Any failing step throws out of the
  // coroutine, which leaves out empty.
  out = std::move(reply);
}

std::optional<ProcessEntry> read_process(const fs::path& proc_dir, pid_t* parent) {
  const std::string stat = testing::read_whole_file(proc_dir / "stat");
  // The last ')' is used because the command name inside the parentheses may itself hold blanks or
  // ')'. Taking close + 2 skips ") ", so the stream starts at field 3, the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcessEntry p;
  std::string field;
  rest >> p.state >> *parent;
  // Fields 5 to 21, then the start time (field 22).
  for (int i = 5; i <= 21; ++i) rest >> field;
  rest >> p.start_time;
  // If any field was missing or not a number, the stream fails and the entry is treated as
  // unreadable.
  if (!rest) return std::nullopt;
  std::string cmdline = testing::read_whole_file(proc_dir / "cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  // An empty cmdline gives "[name]", built from the name in parentheses in stat.
  if (cmdline.empty()) cmdline = "[" + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) + "]";
  p.command = std::move(cmdline);
  return p;
}

}  // namespace

// ---- DesktopStandIns ----

DesktopStandIns::DesktopStandIns() : dir_(make_temp_dir("vantorelle-stand-ins")) {
  for (const char* name : {"xdg-open", "zenity"}) {
    const fs::path script = dir_ / name;
    std::ofstream(script) << stand_in_script(dir_ / (std::string(name) + ".calls"));
    fs::permissions(script, fs::perms::owner_all);
  }
}

DesktopStandIns::~DesktopStandIns() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> DesktopStandIns::calls(std::string_view program) const {
  return parse_calls(testing::read_whole_file(dir_ / (std::string(program) + ".calls")));
}

bool DesktopStandIns::wait_for_calls(std::string_view program, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  return poll([&] { return calls(program).size() >= count; }, timeout);
}

// ---- GatewayProcess ----

GatewayProcess::GatewayProcess(GatewayOptions options, fs::path binary) : options_(std::move(options)) {
  // With no binary given, the path defaults to the compile-time VANTORELLE_BINARY.
  if (binary.empty()) binary = VANTORELLE_BINARY;
  report_base_ = options_.program_data / "sanitizer-report";

  std::vector<std::string> env;
  // This fallback is used only when the test's own environment has no PATH at all.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = variable_name(entry);
    if (name == "PATH") {
      // substr(5) drops the "PATH=" prefix. PATH is rebuilt and appended after the loop.
      path = entry.substr(5);
      continue;
    }
    // These names are dropped here and set again below from the options, so the test runner's own
    // values never reach the gateway.
    if (name == "ProgramData" || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" ||
        starts_with(name, "VANTORELLE_")) {
      continue;
    }
    env.push_back(entry);
  }
  if (!options_.path_first.empty()) path = options_.path_first.string() + ":" + path;
  env.push_back("PATH=" + path);
  env.push_back("ProgramData=" + options_.program_data.string());
  env.push_back("ASAN_OPTIONS=" + with_log_path(std::getenv("ASAN_OPTIONS"), report_base_));
  env.push_back("UBSAN_OPTIONS=" + with_log_path(std::getenv("UBSAN_OPTIONS"), report_base_));
  if (options_.thumbnails_at_normal_priority) env.push_back("VANTORELLE_THUMBNAIL_PRIORITY=normal");
  // Erasing before appending lets an entry in options.env replace anything set above, PATH
  // included, instead of appearing twice.
  for (const auto& [name, value] : options_.env) {
    std::erase_if(env, [&](const std::string& entry) { return variable_name(entry) == name; });
    env.push_back(name + "=" + value);
  }

  // The lock is held across spawn and insert so that adopted() on another thread never sees the
  // new child before it is in live_gateways.
  std::lock_guard lock(live_gateways_mutex);
  auto child = ChildProcess::spawn(binary.string(), {}, SpawnOptions{.environment = std::move(env)});
  if (!child) throw std::runtime_error("cannot start " + binary.string() + ": " + child.error().message());
  child_ = std::move(*child);
  pid_ = child_.pid();
  live_gateways.insert(pid_);
}

GatewayProcess::~GatewayProcess() {
  // Holding the lock makes the kill, the reap and the erase a single step from the point of view
  // of adopted().
  std::lock_guard lock(live_gateways_mutex);
  child_ = ChildProcess();  // kills and reaps one still running
  live_gateways.erase(pid_);
}

std::string GatewayProcess::log_text() const { return testing::read_whole_file(log_file()); }

std::vector<std::string> GatewayProcess::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool GatewayProcess::wait_for_log_line(std::string_view line, std::chrono::milliseconds timeout) {
  const auto has_line = [&] {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // The poll stops early once the gateway has exited. The check after it still counts a line
  // written just before the exit or the deadline.
  poll([&] { return has_line() || wait_for_exit(0ms).has_value(); }, timeout);
  return has_line();
}

bool GatewayProcess::wait_for_log_text(std::string_view text, std::chrono::milliseconds timeout) {
  const auto has_text = [&] { return log_text().find(text) != std::string::npos; };
  poll([&] { return has_text() || wait_for_exit(0ms).has_value(); }, timeout);
  return has_text();
}

void GatewayProcess::send_signal(int signal) {
  // Once the process has been reaped, its pid may belong to another process, so no signal is sent.
  // A failing kill throws with errno.
  if (status_) return;
  if (::kill(pid_, signal) != 0) throw std::system_error(errno, std::system_category(), "kill");
}

std::optional<ExitStatus> GatewayProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  poll(
      [&] {
        // The status is cached after the first successful reap, and the pid leaves the live set at
        // that same moment.
        if (status_) return true;
        auto r = child_.try_wait();
        if (!r) throw std::system_error(r.error(), "waitpid");
        if (*r) {
          status_ = **r;
          std::lock_guard lock(live_gateways_mutex);
          live_gateways.erase(pid_);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

std::string GatewayProcess::sanitizer_report() const {
  std::string report;
  std::error_code ec;
  // Sanitizers append ".<pid>" to log_path, so this picks up the reports of every process that
  // shared this ProgramData folder.
  const std::string prefix = report_base_.filename().string() + ".";
  // An error while listing the folder ends the loop, and the text gathered so far is returned.
  for (fs::directory_iterator it(report_base_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (starts_with(it->path().filename().string(), prefix)) report += testing::read_whole_file(it->path());
  }
  return report;
}

std::string GatewayProcess::describe() const {
  std::string text = "gateway pid " + std::to_string(pid_) + ": ";
  text += status_ ? test::describe(*status_) : std::string("still running");
  text += "\n--- log ---\n" + log_text();
  if (auto report = sanitizer_report(); !report.empty()) text += "--- sanitizer ---\n" + report;
  return text;
}

std::string describe(const ExitStatus& status) {
  if (status.exited()) return "exit code " + std::to_string(status.code());
  return "killed by signal " + std::to_string(status.signal());
}

// ---- HTTP ----

std::optional<HttpReply> http_get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout) {
  return http_request(port, "GET", target, {}, {}, timeout);
}

std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string body, std::string_view content_type,
                                      std::chrono::milliseconds timeout) {
  // 11 means HTTP/1.1. A method Beast does not know is sent as its raw text.
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  if (!body.empty() && !content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  asio::io_context io;
  beast::tcp_stream stream(io);
  // The single deadline covers the connect, the write and the read together. When it passes, the
  // pending operation fails.
  stream.expires_after(timeout);
  std::optional<HttpReply> reply;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // asio::detached discards the coroutine's exception, so any failure or timeout returns an empty
  // reply. io.run() returns once the coroutine finishes.
  asio::co_spawn(io, request_once(stream, endpoint, std::move(req), reply), asio::detached);
  io.run();
  return reply;
}

// ---- processes ----

std::vector<ProcessEntry> child_processes(pid_t parent) {
  std::vector<ProcessEntry> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries of /proc are process folders.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t ppid = -1;
    auto p = read_process(it->path(), &ppid);
    if (!p || ppid != parent) continue;
    p->pid = static_cast<pid_t>(std::stol(name));
    children.push_back(std::move(*p));
  }
  return children;
}

bool still_exists(const ProcessEntry& process) {
  pid_t ppid = -1;
  auto now = read_process("/proc/" + std::to_string(process.pid), &ppid);
  // A pid that was reused has a different start time. A process that is gone gives no entry, and
  // so false.
  return now && now->start_time == process.start_time;
}

std::string describe(const std::vector<ProcessEntry>& processes) {
  std::string text;
  for (const auto& p : processes) {
    text += std::to_string(p.pid) + " [" + p.state + "] " + p.command + "\n";
  }
  return text.empty() ? "(none)" : text;
}

OrphanCatcher::OrphanCatcher() {
  // As a subreaper, this process becomes the parent of any orphaned descendant, in place of init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::system_error(errno, std::system_category(), "prctl");
}

OrphanCatcher::~OrphanCatcher() {
  // Each adopted process is killed and then waited for, blocking, before the subreaper flag is
  // cleared.
  for (const auto& p : adopted()) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<ProcessEntry> OrphanCatcher::adopted(const std::vector<pid_t>& own) {
  std::vector<ProcessEntry> found;
  // The lock keeps live_gateways from changing while children are scanned, so a gateway being
  // spawned or reaped is never mistaken for an orphan.
  std::lock_guard lock(live_gateways_mutex);
  for (auto& p : child_processes(::getpid())) {
    if (live_gateways.contains(p.pid) || std::find(own.begin(), own.end(), p.pid) != own.end()) continue;
    // A zombie is reaped without blocking but still returned with state Z, so callers can see that
    // it ended.
    if (p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
    found.push_back(std::move(p));
  }
  return found;
}

bool OrphanCatcher::wait_until_adopted_end(std::chrono::milliseconds timeout, const std::vector<pid_t>& own) {
  return poll(
      [&] {
        // An adopted() call that finds only zombies has just reaped them. An empty list passes at
        // once.
        const auto left = adopted(own);
        return std::all_of(left.begin(), left.end(), [](const ProcessEntry& p) { return p.state == 'Z'; });
      },
      timeout);
}

nlohmann::json gateway_state() {
  const auto reply = http_get(kGatewayPort, "/api/state");
  if (!reply || reply->status != 200) return nlohmann::json();
  // With exceptions off, a body that is not JSON yields nlohmann's discarded value instead of
  // throwing.
  return nlohmann::json::parse(reply->body, nullptr, false);
}

}  // namespace vantorelle::test
