// The gateway binary itself: start-up, serving on 8080, the orderly stop on
// SIGINT and SIGTERM, handing over to a copy that already runs, refusing to
// start beside a foreign program on the port, and the start-up failures.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "srt_relay/multicast.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/media_peers.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kShuttingDown = "shutting down, stopping all child processes...";
const std::string kAlreadyRunning =
    "vantorelle is already running (0.0.0.0:8080 is in use) -- opening its dashboard instead of starting a second "
    "copy";
const std::string kPortTakenText =
    "Vantorelle couldn't start: port 8080 is already being used by a different program on this machine (not "
    "Vantorelle itself).\n\nClose whatever else is using port 8080, or contact support if you're not sure what that "
    "is.";
const std::string kFailedToStart =
    "vantorelle failed to start: 0.0.0.0:8080 is in use by something that isn't vantorelle -- " + kPortTakenText;

// One site, so that what the gateway serves can be told from the empty
// configuration.
const std::string kConfigWithOneSite = R"({
  "remote_sites": {
    "site-201": {"id": "site-201", "name": "North van", "index": 201, "status": "Offline"}
  },
  "stations": [],
  "routes": {},
  "return_routes": {},
  "presets": {},
  "gateway_addr": null
})";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class GatewayLifecycle : public ::testing::Test {
 protected:
  GatewayOptions options(std::vector<std::pair<std::string, std::string>> env = {}) const {
    return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), std::move(env)};
  }
  fs::path data_folder() const { return program_data_.data_folder(); }
  fs::path config_path() const { return data_folder() / "app_config.json"; }
  void write_config(const std::string& text) const {
    fs::create_directories(data_folder());
    write_file(config_path(), text);
  }

  // Starts a gateway and waits until it serves.
  void start_serving(std::optional<GatewayProcess>& gateway,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    gateway.emplace(options(std::move(env)));
    ASSERT_TRUE(gateway->wait_for_log_line(kGatewayListening)) << gateway->describe();
  }

  void expect_clean_exit(GatewayProcess& gateway, int code = 0) {
    const auto status = gateway.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "no exit within the deadline\n" << gateway.describe();
    EXPECT_TRUE(status->exited() && status->code() == code) << gateway.describe();
    EXPECT_EQ(gateway.sanitizer_report(), "");
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  OrphanCatcher orphans_;
};

class StopSignal : public GatewayLifecycle, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, ServesThenStopsInOrderAndLeavesNoChildBehind) {
  write_config(kConfigWithOneSite);
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));

  auto version = http_get(kGatewayPort, "/api/version");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->status, 200u);
  EXPECT_EQ(version->content_type, "application/json");
  const auto version_json = nlohmann::json::parse(version->body);
  EXPECT_EQ(version_json.at("version"), "1.0.8");
  EXPECT_NE(version_json.at("authors").get<std::string>().find("TALQ"), std::string::npos);

  auto state = http_get(kGatewayPort, "/api/state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, 200u);
  const auto state_json = nlohmann::json::parse(state->body);
  ASSERT_TRUE(state_json.at("remote_sites").contains("site-201")) << state->body;
  EXPECT_EQ(state_json.at("remote_sites").at("site-201").at("name"), "North van");

  // Whatever the gateway runs as children must end with it, not be left to
  // init (this process adopts the gateway's orphans).
  const auto children = child_processes(gateway->pid());
  gateway->send_signal(GetParam());
  expect_clean_exit(*gateway);
  for (const auto& child : children) EXPECT_FALSE(still_exists(child)) << describe(std::vector{child});
  EXPECT_TRUE(orphans_.adopted().empty()) << describe(orphans_.adopted());

  const auto lines = gateway->log_lines();
  EXPECT_EQ(count_of(lines, kGatewayListening), 1u);
  EXPECT_EQ(count_of(lines, kShuttingDown), 1u);
  EXPECT_LT(index_of(lines, kGatewayListening), index_of(lines, kShuttingDown)) << gateway->log_text();
  // Start-up's own lines: NDI (not available here) before serving, the tray
  // (headless here) once serving, the updater once, wherever it lands.
  const auto first_starting = [&](const std::string& prefix) {
    const auto it =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == lines.end() ? std::ptrdiff_t{-1} : it - lines.begin();
  };
  const auto ndi = first_starting("ndi: failed to initialize discovery: ");
  const auto tray = first_starting("tray: ");
  EXPECT_NE(ndi, -1) << gateway->log_text();
  EXPECT_LT(ndi, index_of(lines, kGatewayListening)) << gateway->log_text();
  EXPECT_GT(tray, index_of(lines, kGatewayListening)) << gateway->log_text();
  EXPECT_LT(tray, index_of(lines, kShuttingDown)) << gateway->log_text();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("ffmpeg_updater: ", 0) == 0; }),
            1)
      << gateway->log_text();
  EXPECT_FALSE(has_line_starting(lines, "panic: ")) << gateway->log_text();
  EXPECT_FALSE(http_get(kGatewayPort, "/api/version", std::chrono::seconds(2)).has_value())
      << "still served after the stop";

  // A run that changed nothing leaves the configuration as it was.
  EXPECT_EQ(read_file(config_path()), kConfigWithOneSite);
  EXPECT_TRUE(stand_ins_.calls("xdg-open").empty());
  EXPECT_TRUE(stand_ins_.calls("zenity").empty());
}

INSTANTIATE_TEST_SUITE_P(SigintAndSigterm, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

TEST_F(GatewayLifecycle, OpenConnectionsEndWithTheStop) {
  // A dashboard's live-state websocket, an idle kept-alive connection and a
  // request cut off half-way are all open when the stop comes: none of them
  // may hold the process or trip over what the stop has already torn down.
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));

  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), kGatewayPort);
  const auto connect = [&] {
    tcp::socket socket(io);
    socket.connect(endpoint);
    return socket;
  };
  const auto read_head = [](tcp::socket& socket) {
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "\r\n\r\n");
    return std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  };

  tcp::socket websocket = connect();
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(websocket, asio::buffer(upgrade));
  EXPECT_EQ(read_head(websocket).rfind("HTTP/1.1 101 ", 0), 0u);

  tcp::socket kept_alive = connect();
  asio::write(kept_alive, asio::buffer(std::string("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")));
  EXPECT_EQ(read_head(kept_alive).rfind("HTTP/1.1 200 ", 0), 0u);

  tcp::socket half_request = connect();
  asio::write(half_request, asio::buffer(std::string("GET /api/state HTTP/1.1\r\nHost: 127")));

  gateway->send_signal(SIGTERM);
  expect_clean_exit(*gateway);
  EXPECT_EQ(count_of(gateway->log_lines(), kShuttingDown), 1u);
}

TEST_F(GatewayLifecycle, AStopSignalRightAfterTheListeningLineIsAnOrderlyStop) {
  // The signal is sent the moment the gateway says it listens, as a service
  // manager or an impatient operator would; it must not find the process
  // without its handler.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(data_folder() / "vantorelle.log");
    std::optional<GatewayProcess> gateway;
    gateway.emplace(options());
    ASSERT_TRUE(gateway->wait_for_log_line(kGatewayListening, std::chrono::seconds(30))) << gateway->describe();
    gateway->send_signal(round % 2 == 0 ? SIGINT : SIGTERM);
    expect_clean_exit(*gateway);
    EXPECT_EQ(count_of(gateway->log_lines(), kShuttingDown), 1u) << gateway->log_text();
  }
}

TEST_F(GatewayLifecycle, ASecondCopyOpensTheRunningCopysDashboardAndEnds) {
  std::optional<GatewayProcess> first;
  ASSERT_NO_FATAL_FAILURE(start_serving(first));

  GatewayProcess second(options());
  expect_clean_exit(second);
  const auto lines = second.log_lines();
  EXPECT_EQ(count_of(lines, kAlreadyRunning), 1u) << second.log_text();
  EXPECT_EQ(count_of(lines, kGatewayListening), 1u) << "the second copy must not serve";
  EXPECT_FALSE(has_line_starting(lines, "vantorelle failed to start")) << second.log_text();

  // The opener was let go as the second copy ended; wait for it to finish.
  ASSERT_TRUE(stand_ins_.wait_for_calls("xdg-open", 1));
  EXPECT_TRUE(orphans_.wait_until_adopted_end()) << describe(orphans_.adopted());
  EXPECT_EQ(stand_ins_.calls("xdg-open"), (std::vector<std::vector<std::string>>{{"http://localhost:8080"}}));
  EXPECT_TRUE(stand_ins_.calls("zenity").empty());

  // The first copy never noticed.
  EXPECT_FALSE(first->wait_for_exit(std::chrono::milliseconds(0)).has_value());
  auto version = http_get(kGatewayPort, "/api/version");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->status, 200u);
  first->send_signal(SIGINT);
  expect_clean_exit(*first);
  EXPECT_EQ(count_of(first->log_lines(), kShuttingDown), 1u);
}

struct ForeignHolder {
  const char* name;
  CannedReply reply;
  bool is_a_running_copy;
};

CannedReply answer(int status, std::string body, std::string content_type = "application/json") {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

CannedReply silence() {
  CannedReply r = answer(200, R"({"authors":"TALQ <https://talq.example>"})");
  r.delay = std::chrono::seconds(120);  // far past the probe's 3 s
  return r;
}

TEST(GatewayBesideAnotherProgram, OnlyAnAnswerNamingTheMakerCountsAsARunningCopy) {
  const std::vector<ForeignHolder> cases = {
      {"JSON without authors", answer(200, R"({"version":"1.0.8","build_tag":"v1.0.8"})"), false},
      {"not JSON", answer(200, "<html><body>router admin</body></html>", "text/html"), false},
      {"authors without the maker", answer(200, R"({"authors":"Someone Else <https://else.example>"})"), false},
      {"authors not a string", answer(200, R"({"authors":["TALQ"]})"), false},
      {"maker in lower case", answer(200, R"({"authors":"talq <https://talq.example>"})"), false},
      {"no answer within 3 s", silence(), false},
      {"maker among other text", answer(200, R"({"authors":"built by TALQ and friends"})"), true},
      {"maker in an error reply", answer(503, R"({"authors":"TALQ"})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProgramData program_data;
    DesktopStandIns stand_ins;
    OrphanCatcher orphans;
    LoopbackHttpServer holder(LoopbackHttpServer::Mode::Plain, kGatewayPort);
    holder.set_reply("/api/version", c.reply);

    GatewayProcess gateway(GatewayOptions{program_data.base(), stand_ins.bin_dir(), {}});
    const auto status = gateway.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << gateway.describe();
    EXPECT_TRUE(status->exited() && status->code() == 0) << gateway.describe();
    EXPECT_EQ(gateway.sanitizer_report(), "");
    EXPECT_EQ(holder.hits("/api/version"), 1u);

    const std::string log = gateway.log_text();
    const auto lines = gateway.log_lines();
    EXPECT_EQ(count_of(lines, kGatewayListening), 0u) << log;
    if (c.is_a_running_copy) {
      EXPECT_EQ(count_of(lines, kAlreadyRunning), 1u) << log;
      EXPECT_EQ(log.find("vantorelle failed to start"), std::string::npos) << log;
      ASSERT_TRUE(stand_ins.wait_for_calls("xdg-open", 1));
    } else {
      // One entry of three lines, the box text given whole.
      EXPECT_NE(log.find("\n" + kFailedToStart + "\n"), std::string::npos) << log;
      EXPECT_EQ(count_of(lines, kAlreadyRunning), 0u) << log;
      ASSERT_TRUE(stand_ins.wait_for_calls("zenity", 1));
    }
    EXPECT_TRUE(orphans.wait_until_adopted_end()) << describe(orphans.adopted());
    if (c.is_a_running_copy) {
      EXPECT_EQ(stand_ins.calls("xdg-open"), (std::vector<std::vector<std::string>>{{"http://localhost:8080"}}));
      EXPECT_TRUE(stand_ins.calls("zenity").empty());
    } else {
      // Each argument arrives as it was given: the text's quotes and line
      // feeds pass through no shell and no markup.
      const std::vector<std::vector<std::string>> box = {
          {"--error", "--no-markup", "--title=Vantorelle", "--text=" + kPortTakenText}};
      EXPECT_EQ(stand_ins.calls("zenity"), box);
      EXPECT_TRUE(stand_ins.calls("xdg-open").empty());
    }
  }
}

TEST_F(GatewayLifecycle, AConfigurationThatCannotBeReadStopsStartUpAndIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::string content;
    std::string in_message;  // what the reader's message must hold
  };
  const std::vector<Case> cases = {
      {"syntax error", "{\n  \"remote_sites\": {,\n  \"stations\": []\n}\n", "line 2 column 20"},
      {"member given twice", "{\"stations\": [],\n \"stations\": []}", "line 2 column 11"},
      {"wrong type", "{\"remote_sites\": [\n]}", "line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.content);
    fs::remove(data_folder() / "vantorelle.log");

    GatewayProcess gateway(options());
    expect_clean_exit(gateway, 101);
    const auto lines = gateway.log_lines();
    const auto panic = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("panic: failed to load config: ", 0) == 0;
    });
    ASSERT_NE(panic, lines.end()) << gateway.log_text();
    EXPECT_NE(panic->find(c.in_message), std::string::npos) << *panic;
    EXPECT_EQ(count_of(lines, kGatewayListening), 0u);
    EXPECT_EQ(read_file(config_path()), c.content);
  }

  // Present but not a file that can be read.
  fs::remove(config_path());
  fs::create_directory(config_path());
  GatewayProcess gateway(options());
  expect_clean_exit(gateway, 101);
  EXPECT_TRUE(has_line_starting(gateway.log_lines(), "panic: failed to load config: ")) << gateway.log_text();
  EXPECT_TRUE(fs::is_directory(config_path()));
}

TEST_F(GatewayLifecycle, AThumbnailsFolderThatCannotBeMadeStopsStartUp) {
  fs::create_directories(data_folder());
  write_file(data_folder() / "thumbnails", "in the way");
  GatewayProcess gateway(options());
  expect_clean_exit(gateway, 101);
  EXPECT_TRUE(has_line_starting(gateway.log_lines(), "panic: failed to create thumbnails directory: "))
      << gateway.log_text();
  EXPECT_EQ(count_of(gateway.log_lines(), kGatewayListening), 0u);
  EXPECT_EQ(read_file(data_folder() / "thumbnails"), "in the way");
}

TEST_F(GatewayLifecycle, AMissingConfigurationIsTheEmptyOneAndIsNotCreated) {
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));
  auto state = http_get(kGatewayPort, "/api/state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, 200u);
  const auto json = nlohmann::json::parse(state->body);
  EXPECT_TRUE(json.at("remote_sites").empty()) << state->body;
  EXPECT_TRUE(json.at("stations").empty()) << state->body;

  gateway->send_signal(SIGTERM);
  expect_clean_exit(*gateway);
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(GatewayLifecycle, TemporaryFilesLeftByAKilledSaveAreRemovedAtStart) {
  fs::create_directories(data_folder());
  test::write_file(data_folder() / ".app_config.json.tmp-Q1w2E3", "{\"passphrase\":\"left behind\"}");
  test::write_file(data_folder() / "notes.tmp-Q1w2E3", "not ours");
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));
  EXPECT_FALSE(fs::exists(data_folder() / ".app_config.json.tmp-Q1w2E3"));
  EXPECT_TRUE(fs::exists(data_folder() / "notes.tmp-Q1w2E3"));
  EXPECT_TRUE(gateway->wait_for_log_line("removed 1 temporary files left by interrupted saves"));
  gateway->send_signal(SIGTERM);
  expect_clean_exit(*gateway);
}

// A site (its thumbnail) routed to a RIST station (its output bridge), and
// the slate: every kind of FFmpeg child the gateway keeps running.
const std::string kConfigWithChildren = R"({
  "remote_sites": {
    "site-1": {"id": "site-1", "name": "North van", "index": 1, "status": "Offline"}
  },
  "stations": [
    {"id": "rist-1", "name": "Decoder", "index": 1, "host": "127.0.0.1", "protocol": "Rist", "dest_port": 7001,
     "source": {"RemoteSite": {"site_id": "site-1"}}}
  ],
  "routes": {},
  "return_routes": {},
  "presets": {},
  "gateway_addr": null
})";

bool command_has(const ProcessEntry& p, std::string_view text) { return p.command.find(text) != std::string::npos; }

std::vector<fs::path> slate_work_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("slate-work-", 0) == 0) found.push_back(it->path());
  }
  return found;
}

// Continuity-counter errors in an MPEG-TS capture: per PID, each packet that
// carries payload counts one up (mod 16) from the last; a repeat is allowed
// once, and a packet that flags a discontinuity starts afresh.
std::size_t continuity_errors(const std::vector<std::string>& datagrams) {
  std::map<int, int> last;
  std::size_t errors = 0;
  for (const auto& d : datagrams) {
    for (std::size_t at = 0; at + 188 <= d.size(); at += 188) {
      const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
      if (p[0] != 0x47) {
        ++errors;
        continue;
      }
      const int pid = ((p[1] & 0x1F) << 8) | p[2];
      if (pid == 0x1FFF) continue;
      const int control = (p[3] >> 4) & 3;
      const int counter = p[3] & 0x0F;
      const bool discontinuity = (control & 2) != 0 && p[4] > 0 && (p[5] & 0x80) != 0;
      if ((control & 1) == 0) continue;
      const auto seen = last.find(pid);
      if (seen != last.end() && !discontinuity && counter != (seen->second + 1) % 16 && counter != seen->second) {
        ++errors;
      }
      last[pid] = counter;
    }
  }
  return errors;
}

TEST_F(GatewayLifecycle, AGatewayKilledOutrightTakesItsChildrenWithItAndTheNextRunPublishesAlone) {
  write_config(kConfigWithChildren);
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));

  // The slate sending, the site's thumbnail and the station's RIST bridge.
  std::vector<ProcessEntry> children;
  const auto all_running = [&] {
    children = child_processes(gateway->pid());
    const auto any = [&](std::string_view text) {
      return std::any_of(children.begin(), children.end(), [&](const ProcessEntry& p) { return command_has(p, text); });
    };
    return any("-stream_loop") && any("site-1.jpg") && any("rist://");
  };
  ASSERT_TRUE(testing::eventually(all_running, std::chrono::seconds(60))) << describe(children) << gateway->describe();
  ASSERT_EQ(slate_work_folders(data_folder()).size(), 1u);

  gateway->send_signal(SIGKILL);
  const auto status = gateway->wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
  // This process adopts whatever the gateway left: nothing may stay.
  EXPECT_TRUE(orphans_.wait_until_adopted_end()) << describe(orphans_.adopted());
  // A killed child still needs the CPU to end: on a busy machine it can
  // linger for a moment, while one that outlives the gateway never goes.
  // Looking for orphans reaps those that have ended here.
  for (const auto& child : children) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          (void)orphans_.adopted();
          return !still_exists(child);
        },
        std::chrono::seconds(20)))
        << describe(std::vector{child});
  }
  // Killed outright, it could not remove its slate's work folder.
  ASSERT_EQ(slate_work_folders(data_folder()).size(), 1u);
  const fs::path left_behind = slate_work_folders(data_folder())[0];

  // The next run clears what the killed one left, and its slate is the only
  // one on the group: a station on the slate gets one unbroken stream.
  testing::GroupCapture capture(MulticastGroup::slate());
  gateway.reset();
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));
  EXPECT_TRUE(gateway->wait_for_log_line("removed 1 slate work folders left by an earlier run")) << gateway->describe();
  EXPECT_FALSE(fs::exists(left_behind));
  ASSERT_TRUE(testing::eventually([&] { return capture.count() >= 300; }, std::chrono::seconds(60)))
      << capture.count() << "\n" << gateway->describe();
  EXPECT_EQ(capture.senders().size(), 1u);
  EXPECT_EQ(continuity_errors(capture.datagrams()), 0u);

  gateway->send_signal(SIGTERM);
  expect_clean_exit(*gateway);
}

// As it ships, the gateway runs its thumbnails at the lowest CPU class, so
// that decoding feeds for pictures never takes time from the relays; only
// VANTORELLE_THUMBNAIL_PRIORITY=normal (which the other tests of the binary
// set) gives them its own, and the log says so. Nothing here waits for a
// child at the lowest class to do anything: it takes on its class before
// its exec, while it still runs at the gateway's, and is left to end when
// the machine lets it.
TEST_F(GatewayLifecycle, ThumbnailsRunAtTheLowestCpuClassUnlessTheEnvironmentSaysNormal) {
  write_config(kConfigWithOneSite);
  const std::string normal_line =
      "thumbnails run at the gateway's own CPU priority (VANTORELLE_THUMBNAIL_PRIORITY=normal)";
  struct Case {
    const char* what;
    bool normal;
    int policy;
  } cases[] = {
      {"as it ships", false, SCHED_IDLE},
      {"with VANTORELLE_THUMBNAIL_PRIORITY=normal", true, testing::own_priority().policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(data_folder() / "vantorelle.log");
    GatewayOptions settings = options();
    settings.thumbnails_at_normal_priority = c.normal;
    GatewayProcess gateway(settings);
    ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
    // The site's thumbnail child once its class is settled: lowered, or
    // FFmpeg running.
    std::optional<ProcessEntry> thumbnail;
    const auto settled = [&] {
      for (const auto& p : child_processes(gateway.pid())) {
        const auto threads = testing::thread_priorities(p.pid);
        if ((!threads.empty() && threads[0].policy == SCHED_IDLE) || command_has(p, "site-201.jpg")) {
          thumbnail = p;
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(testing::eventually(settled, std::chrono::seconds(60)))
        << describe(child_processes(gateway.pid())) << gateway.describe();
    const auto threads = testing::thread_priorities(thumbnail->pid);
    ASSERT_FALSE(threads.empty());
    for (const auto& t : threads) EXPECT_EQ(t.policy, c.policy) << t;
    EXPECT_EQ(count_of(gateway.log_lines(), normal_line), c.normal ? 1u : 0u) << gateway.log_text();
    // Not a stop, which would wait for the thumbnail to end.
    gateway.send_signal(SIGKILL);
    ASSERT_TRUE(gateway.wait_for_exit().has_value());
  }
}

TEST_F(GatewayLifecycle, TheNextLogLineRecreatesADeletedDataFolder) {
  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway));
  // Let start-up's own lines land first, so the next line is the stop's,
  // and the slate come on air: its start makes the data folder (and its
  // own work folder in it) too, and would race the deletion.
  ASSERT_TRUE(gateway->wait_for_log_text("ffmpeg_updater: "));
  ASSERT_TRUE(gateway->wait_for_log_text("tray: "));
  testing::GroupCapture slate(MulticastGroup::slate());
  ASSERT_TRUE(testing::eventually([&] { return slate.count() > 0; }, std::chrono::seconds(60)))
      << gateway->describe();

  fs::remove_all(data_folder());
  ASSERT_FALSE(fs::exists(data_folder()));
  gateway->send_signal(SIGINT);
  expect_clean_exit(*gateway);

  EXPECT_EQ(read_file(gateway->log_file()), kShuttingDown + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(data_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GatewayLifecycle, AnUpdateCheckInFlightDoesNotHoldUpTheStop) {
  // The update server takes its time (the check's own time-out is 30 s): the
  // stop abandons the request instead of waiting it out, and says nothing
  // about it.
  LoopbackHttpServer update_server;
  CannedReply slow = answer(200, R"({"sha256":"00"})");
  slow.delay = std::chrono::seconds(120);
  update_server.set_reply("/updates/manifest.json", slow);

  std::optional<GatewayProcess> gateway;
  ASSERT_NO_FATAL_FAILURE(start_serving(gateway, {{"VANTORELLE_UPDATE_SERVER", update_server.base_url()}}));
  ASSERT_TRUE(eventually([&] { return update_server.hits("/updates/manifest.json") == 1; }));

  gateway->send_signal(SIGINT);
  const auto status = gateway->wait_for_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the stop waited for the update check\n" << gateway->describe();
  EXPECT_TRUE(status->exited() && status->code() == 0) << gateway->describe();
  EXPECT_FALSE(has_line_starting(gateway->log_lines(), "ffmpeg_updater: ")) << gateway->log_text();
}

}  // namespace
}  // namespace vantorelle::test
