/*
 * Holds the slate picture's file helpers, the path-id screen, and the steps that stop and restart
 * a station. The built-in picture is an embedded byte array, written atomically as slate-image.png
 * in the data folder. A stop ends the station's tasks by relay key, stops its thumbnail process,
 * then clears its connection flags and thumbnail file. The waiting variant collects task handles
 * before stopping, awaits each one, then clears once more.
 */
#include "server/relay_control.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/return_feed.hpp"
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
  for (std::string_view prefix : {kSlotPushKeyPrefix, kProgramOutKeyPrefix, kOutputKeyPrefix, kReturnFeedKeyPrefix}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

// A view over the embedded bytes with no copy; the array has static storage, so the view stays
// valid for the whole run.
std::string_view builtin_slate_image() {
  return {reinterpret_cast<const char*>(embedded::slate_image), embedded::slate_image_size};
}

std::filesystem::path slate_image_path(const std::filesystem::path& data_folder) {
  return data_folder / "slate-image.png";
}

Expected<void, std::string> ensure_default_slate_image(const std::filesystem::path& data_folder) {
  std::error_code ec;
  const auto path = slate_image_path(data_folder);
  // A link, even a dangling one, counts as present and is left alone; a status that cannot be read
  // counts as missing, and the default is written.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return write_default_slate_image(data_folder);
}

Expected<void, std::string> write_default_slate_image(const std::filesystem::path& data_folder) {
  auto written = write_file_atomically(slate_image_path(data_folder), builtin_slate_image());
  if (!written) return unexpected(written.error().message());
  return {};
}

namespace {

// The connection flags of the slot pushes and program-out pull, and the
// thumbnail file, as a stop leaves them.
void clear_station_traces(const AppState& state, const std::string& station_id) {
  for (const auto& key : srt_station_relay_keys(station_id)) state.telemetry.tracker.set_connected(key, false);
  // The id forms a file path only when it is a plain name, so a thumbnail outside the folder is
  // never removed.
  if (plain_file_name(station_id)) {
    std::error_code ec;
    std::filesystem::remove(state.thumbnails.dir / (station_id + ".jpg"), ec);
  }
}

}  // namespace

void stop_station_relays(const AppState& state, const std::string& station_id) {
  NamedTaskRegistry sessions = state.sessions;
  for (const auto& key : srt_station_relay_keys(station_id)) (void)sessions.stop(key);
  (void)stop_thumbnail_process(state.thumbnails, station_id);
  clear_station_traces(state, station_id);
  (void)sessions.stop(output_key(station_id));
}

boost::asio::awaitable<void> stop_station_relays_and_wait(AppState state, std::string station_id) {
  std::vector<TaskHandle> stopping;
  // The handles are gathered before the stop so the loop below awaits the very tasks that were
  // stopped.
  for (const auto& key : station_relay_keys(station_id)) stopping.push_back(state.sessions.handle(key));
  NamedTaskRegistry thumbnails = state.thumbnails.processes;
  stopping.push_back(thumbnails.handle(thumbnail_process_name(station_id)));
  stop_station_relays(state, station_id);
  // A handle for a key that was not running is empty and is skipped.
  for (const auto& task : stopping) {
    if (task) co_await task.finished();
  }
  // Its thumbnail's FFmpeg may have written the picture once more between
  // the stop and its end.
  clear_station_traces(state, station_id);
}

void restart_station_relays(const AppState& state, const Destination& station) {
  // Clearing first keeps the old flags and picture from showing while the new relays come up.
  clear_station_traces(state, station.id);
  spawn_station_relays(state, station, Launch::Restart);
}

}  // namespace vantorelle
