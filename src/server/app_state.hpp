#pragma once
// The shared handles that start-up assembles once and hands to the HTTP
// handlers and the background services. Copying it copies the handles: every
// copy refers to the same tables, locks and channels.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/broadcast_hub.hpp"
#include "common/outside_services.hpp"
#include "config/config_saver.hpp"
#include "config/shared_config.hpp"
#include "config/event_log.hpp"
#include "peplink/links.hpp"
#include "peplink/state.hpp"
#include "server/ndi.hpp"
#include "server/system_info.hpp"
#include "common/keyed_mutex.hpp"
#include "common/named_task_registry.hpp"
#include "srt_relay/slate.hpp"
#include "srt_relay/telemetry/relay_telemetry.hpp"
#include "srt_relay/thumbnail_service.hpp"

namespace vantorelle {

struct AppState {
  NamedTaskRegistry sessions;
  // One relay change at a time per site or station id: every start,
  // restart, stop and delete of an id's relays takes the id's turn
  // (relay_lifecycle.hpp).
  KeyedMutex relay_turns;
  // The thumbnail tasks run under a registry of their own (thumbnails.processes).
  ThumbnailService thumbnails;
  // The state broadcast channel: one compact state text per message.
  BroadcastHub state_tx;
  // Absent when NDI discovery failed to start.
  std::shared_ptr<NdiDiscovery> ndi;
  // Absent when the Peplink component failed to start.
  std::optional<PeplinkState> peplink;
  ConfigHandle config;
  std::shared_ptr<const std::filesystem::path> config_path;
  // Writes config_path in the order the copies were taken (persist_and_broadcast).
  std::shared_ptr<ConfigSaver> config_saver;
  // The data folder, as start-up resolved it once: nothing reads it from the
  // environment while threads run.
  std::filesystem::path data_folder;
  // Tells the slate task that its picture has been replaced.
  std::shared_ptr<SlateChanges> slate_changes;
  // How long FFmpeg may take to read an uploaded slate picture: long enough
  // for the largest picture an upload can hold on a busy machine; a reader
  // that hangs on a crafted file is cut off, and the upload is answered as
  // not checked (503).
  std::chrono::milliseconds slate_check_limit{std::chrono::seconds(10)};
  // The relays' connection flags, traffic, diagnostics and SRT statistics.
  RelayTelemetry telemetry;
  EventLog events;
  PeplinkLinks peplink_links;

  // Where tasks run, and the pool that takes blocking work off them.
  boost::asio::any_io_executor executor;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // Addresses of the cloud services, and the cached public address.
  OutsideServices outside;
  std::shared_ptr<ExternalIpCache> external_ip;
};

}  // namespace vantorelle
