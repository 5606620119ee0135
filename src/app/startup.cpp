
#include "app/startup.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app_assembly.hpp"
#include "app/tray.hpp"
#include "common/atomic_file.hpp"
#include "common/child_process.hpp"
#include "common/http_client.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "platform/ndi_runtime_library.hpp"
#include "config/config_file.hpp"
#include "config/data_dir.hpp"
#include "platform/desktop.hpp"
#include "platform/tray_backend.hpp"
#include "server/api.hpp"
#include "server/http_server.hpp"
#include "server/peplink.hpp"
#include "srt/socket.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/ffmpeg_updater.hpp"
#include "srt_relay/slate.hpp"
#include "server/relay_lifecycle.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;

constexpr const char* kListenAddress = "0.0.0.0:8080";
constexpr std::uint16_t kListenPort = 8080;
constexpr const char* kDashboardUrl = "http://localhost:8080";
constexpr const char* kErrorBoxTitle = "Vantorelle";
constexpr const char* kPortTakenText =
    "Vantorelle couldn't start: port 8080 is already being used by a different program on this machine (not "
    "Vantorelle itself).\n\nClose whatever else is using port 8080, or contact support if you're not sure what that "
    "is.";

// An unrecoverable failure on the main flow: logged as "panic: ..." and the
// process ends with status 101.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void fatal_error_hook() {
  std::string what = "unknown failure";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  append_log("panic: " + what);
  flush_log();
  std::_Exit(101);
}

// Where the cloud services are. Production has the built-in defaults; a
// deployment (or a test) may point them elsewhere.
OutsideServices outside_services() {
  OutsideServices s;
  if (const char* v = std::getenv("VANTORELLE_UPDATE_SERVER"); v != nullptr && *v != '\0') s.update_server = v;
  if (const char* v = std::getenv("VANTORELLE_IP_ECHO_URL"); v != nullptr && *v != '\0') s.ip_echo_url = v;
  if (const char* v = std::getenv("VANTORELLE_INCONTROL2_URL"); v != nullptr && *v != '\0') s.incontrol2_url = v;
  return s;
}

// The Host names the HTTP server answers to: this machine's own and those an
// operator lists in VANTORELLE_ALLOWED_HOSTS (comma-separated).
AllowedHosts allowed_hosts() {
  std::vector<std::string> extra;
  if (const char* v = std::getenv("VANTORELLE_ALLOWED_HOSTS"); v != nullptr) {
    HostNameList list = parse_host_name_list(v);
    for (std::string entry : list.refused) {
      // One line whatever the setting holds.
      std::replace_if(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
      append_log("VANTORELLE_ALLOWED_HOSTS: \"" + entry +
                 "\" is no host name (give names only, without scheme or port); left out");
    }
    extra = std::move(list.names);
  }
  return AllowedHosts::for_this_machine(extra);
}

// The thumbnails' CPU class: the lowest, unless the gateway's environment
// holds VANTORELLE_THUMBNAIL_PRIORITY=normal, for whoever must see a thumbnail
// act within a time on a saturated machine (the tests of the whole binary),
// where a child at the lowest class may wait any time for the CPU. Never
// above the gateway's own priority; said in the log when it applies.
CpuPriority thumbnail_priority() {
  const char* v = std::getenv("VANTORELLE_THUMBNAIL_PRIORITY");
  if (v == nullptr || *v == '\0') return CpuPriority::idle;
  std::string value = v;
  if (value == "normal") {
    append_log("thumbnails run at the gateway's own CPU priority (VANTORELLE_THUMBNAIL_PRIORITY=normal)");
    return CpuPriority::normal;
  }
  // One line whatever the setting holds.
  std::replace_if(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
  append_log("VANTORELLE_THUMBNAIL_PRIORITY: \"" + value +
             "\" is not \"normal\"; thumbnails run at the lowest CPU priority");
  return CpuPriority::idle;
}

// Whatever holds the port answers /api/version as a copy of this gateway
// would: its authors name the maker.
bool port_held_by_a_running_copy() {
  auto client = HttpClient::create(HttpClientOptions{.timeout = std::chrono::seconds(3), .max_body_bytes = 64 * 1024});
  if (!client) return false;
  auto reply = client->get(std::string(kDashboardUrl) + "/api/version");
  if (!reply) return false;
  struct Version {
    std::optional<std::string> authors;
  };
  auto parsed = json::decode_with<std::optional<std::string>>(
      reply->body, {}, [](json::Reader& r, std::optional<std::string>& authors) {
        // Any JSON is read; only a string member "authors" of an object counts.
        if (r.peek() != json::Token::Object) {
          r.skip_value();
          return;
        }
        r.begin_object("a map");
        std::string name;
        while (r.next_member(name)) {
          if (name == "authors" && r.peek() == json::Token::String) {
            authors = r.read_string();
          } else {
            r.skip_value();
          }
        }
      });
  return parsed && *parsed && parsed->value().find(kMakerName) != std::string::npos;
}

// Every connection, relay socket and FFmpeg pipe takes a descriptor; the
// soft limit (often 1,024) is raised to what the system allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) append_log("couldn't raise the open-file limit: " + std::string(std::strerror(errno)));
}

enum class StopReason { Signal, Tray };

}  // namespace

int run_gateway(Runtime& runtime, const std::atomic<bool>& updater_stop) {
  migrate_legacy_data_dir();
  const auto folder = data_dir();
  open_log(folder / "vantorelle.log");
  std::set_terminate(fatal_error_hook);
  raise_open_file_limit();
  // Saves cut short by a kill leave whole configurations in temporary files.
  if (const std::size_t removed = remove_leftover_temporaries(folder); removed > 0) {
    append_log("removed " + std::to_string(removed) + " temporary files left by interrupted saves");
  }
  // A run that was killed left its slate work folder behind; those of a copy
  // still running stay.
  if (const std::size_t removed = remove_stale_slate_folders(folder); removed > 0) {
    append_log("removed " + std::to_string(removed) + " slate work folders left by an earlier run");
  }

  // Taken over before anything is started: a stop signal that comes while
  // the gateway starts (or right after it says it is listening) is held for
  // the wait below instead of killing the process half-way, or, where the
  // starter left it ignored, being lost.
  asio::signal_set signals(runtime.io_context(), SIGINT, SIGTERM);

  // The relay engine's own threads belong to the runtime: started before any
  // relay, stopped when the runtime ends (see Runtime).
  install_srt_reactors(runtime.io_context());
  install_datagram_pump(runtime.io_context());

  auto config_path = std::make_shared<const std::filesystem::path>(folder / "app_config.json");
  auto loaded = load_config(*config_path);
  if (!loaded) throw Fatal("failed to load config: " + loaded.error().debug());

  const OutsideServices outside = outside_services();
  // The NDI runtime, where one is installed, before discovery starts on it.
  install_ndi_runtime_if_present();
  auto assembled = assemble_app_state(runtime, folder, std::move(*loaded), config_path, outside);
  if (!assembled) throw Fatal("failed to create thumbnails directory: " + assembled.error().message());
  AppState state = std::move(*assembled);
  state.thumbnails.cpu_priority = thumbnail_priority();
  // Start-up keeps its own handles for the stop.
  NamedTaskRegistry sessions = state.sessions;
  NamedTaskRegistry thumbnails = state.thumbnails.processes;

  start_background_services(state);
  start_peplink_poll(state);

  // The transports updater runs once, beside everything else; nothing waits.
  UpdaterSettings updater{.data_folder = folder, .server_base = outside.update_server, .stop = &updater_stop};
  (void)spawn_task(runtime.executor(), "ffmpeg_updater", run_update_check(std::move(updater), runtime.blocking_pool()));

  auto router = std::make_shared<const Router>(build_router(state));
  HttpServer server(runtime.executor(), router,
                    HttpServerOptions{.log = [](std::string_view line) { append_log(line); },
                                      .allowed_hosts = allowed_hosts()});
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), kListenPort);
  if (auto bound = server.listen(endpoint); !bound) {
    if (bound.error() != asio::error::address_in_use) {
      throw Fatal(std::string("failed to bind ") + kListenAddress + ": " + bound.error().message());
    }
    if (port_held_by_a_running_copy()) {
      append_log(std::string("vantorelle is already running (") + kListenAddress +
                 " is in use) -- opening its dashboard instead of starting a second copy");
      open_url_detached(kDashboardUrl);
    } else {
      append_log(std::string("vantorelle failed to start: ") + kListenAddress +
                 " is in use by something that isn't vantorelle -- " + kPortTakenText);
      show_error_box(kErrorBoxTitle, kPortTakenText);
    }
    sessions.stop_all();
    thumbnails.stop_all();
    return 0;
  }
  append_log(std::string("vantorelle listening on http://") + kListenAddress);

  // The wait: the first of Ctrl-C (or SIGTERM) and the tray's Quit.
  auto stop = std::make_shared<std::promise<StopReason>>();
  auto stopped = std::make_shared<std::once_flag>();
  auto finish = [stop, stopped](StopReason reason) {
    std::call_once(*stopped, [&] { stop->set_value(reason); });
  };
  signals.async_wait([finish](const boost::system::error_code& ec, int) {
    if (!ec) finish(StopReason::Signal);
  });
  const asio::any_io_executor ex = runtime.executor();
  auto tray = spawn_tray(kDashboardUrl, log_file_path(), make_platform_tray_backend(),
                         [ex](std::string target) { open_url(ex, target); });
  if (tray) tray->on_complete([finish](TrayQuitReason) { finish(StopReason::Tray); });

  const StopReason reason = stop->get_future().get();
  server.stop();
  append_log(reason == StopReason::Signal ? "shutting down, stopping all child processes..."
                                          : "shutting down (tray menu)...");
  // Open connections end on their own strands; let them finish before the
  // runtime stops, or a live-state websocket parked on the broadcast hub
  // would be left hanging there.
  (void)server.wait_until_idle(std::chrono::seconds(5));
  boost::system::error_code ignored;
  signals.cancel(ignored);
  sessions.stop_all();
  thumbnails.stop_all();
  return 0;
}

}  // namespace vantorelle

