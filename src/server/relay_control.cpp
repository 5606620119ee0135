#include "server/relay_control.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "config/data_dir.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle::embedded {
extern const unsigned char slate_image[];
extern const std::size_t slate_image_size;
}  // namespace vantorelle::embedded

namespace vantorelle {

namespace {

bool plain_file_name(std::string_view id) {
  return id.find_first_of("/\\:") == std::string_view::npos && id.find("..") == std::string_view::npos;
}

}  // namespace

bool is_refused_path_id(std::string_view id) {
  if (!plain_file_name(id)) return true;
  if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return true;
  for (std::string_view key : {"slate", "status_heartbeat", "return_multiplexer", "peplink_poll"}) {
    if (id == key) return true;
  }
  for (std::string_view prefix : {"push_", "program_out_", "output_", "return_"}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view builtin_slate_image() {
  return {reinterpret_cast<const char*>(embedded::slate_image), embedded::slate_image_size};
}

std::filesystem::path slate_image_path() { return data_dir() / "slate-image.png"; }

Expected<void, std::string> ensure_default_slate_image() {
  std::error_code ec;
  const auto path = slate_image_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return write_default_slate_image();
}

Expected<void, std::string> write_default_slate_image() {
  auto written = write_file_atomically(slate_image_path(), builtin_slate_image());
  if (!written) return unexpected(written.error().message());
  return {};
}

void stop_station_relays(const AppState& state, const std::string& station_id) {
  NamedTaskRegistry sessions = state.sessions;
  ProcessManager processes = state.processes;
  for (int n = 1; n <= 3; ++n) {
    const std::string key = slot_push_key({station_id, static_cast<std::uint32_t>(n)});
    (void)sessions.stop(key);
    state.connections.set_connected(key, false);
  }
  const std::string program_out = program_out_key(station_id);
  (void)sessions.stop(program_out);
  state.connections.set_connected(program_out, false);
  (void)processes.stop(thumbnail_process_name(station_id));
  if (plain_file_name(station_id)) {
    std::error_code ec;
    std::filesystem::remove(state.thumbnails.dir / (station_id + ".jpg"), ec);
  }
  (void)sessions.stop(output_key(station_id));
}

boost::asio::awaitable<void> stop_station_relays_and_wait(AppState state, std::string station_id) {
  std::vector<TaskHandle> stopping;
  for (int n = 1; n <= 3; ++n) stopping.push_back(state.sessions.handle(slot_push_key({station_id, static_cast<std::uint32_t>(n)})));
  stopping.push_back(state.sessions.handle(program_out_key(station_id)));
  stopping.push_back(state.sessions.handle(output_key(station_id)));
  stop_station_relays(state, station_id);
  for (const auto& task : stopping) {
    if (task) co_await task.finished();
  }
}

boost::asio::awaitable<void> stop_source_and_wait(AppState state, std::string site_id) {
  NamedTaskRegistry sessions = state.sessions;
  co_await sessions.stop_and_wait(std::move(site_id));
}

}  // namespace vantorelle
