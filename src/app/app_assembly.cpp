/*
 * Assembles the application state from the runtime, the loaded configuration and the outside
 * services. The session registry, thumbnail service, broadcast hub, NDI discovery, Peplink
 * component and external-IP cache are created in turn, then gathered into one AppState whose
 * executor, slate changes and blocking pool all come from the runtime. The thumbnail service's
 * creation is the only step whose failure ends assembly.
 */
#include "app/app_assembly.hpp"

#include "common/runtime.hpp"

namespace vantorelle {

Expected<AppState, std::error_code> assemble_app_state(Runtime& runtime, const std::filesystem::path& data_folder,
                                                       MatrixState config,
                                                       std::shared_ptr<const std::filesystem::path> config_path,
                                                       OutsideServices outside) {
  NamedTaskRegistry sessions(runtime.executor());
  // The thumbnail service gets a registry of its own, separate from `sessions`, and works in the
  // thumbnails folder under `data_folder`.
  auto thumbnails = ThumbnailService::create(NamedTaskRegistry(runtime.executor()), data_folder / "thumbnails", 5);
  // Its error is returned before NDI discovery, Peplink or the broadcast hub are created.
  if (!thumbnails) return unexpected(thumbnails.error());

  BroadcastHub state_tx(64);
  auto ndi = init_ndi_discovery();
  auto peplink = init_peplink(data_folder);
  auto external_ip = std::make_shared<ExternalIpCache>(outside.ip_echo_url);
  // The runtime outlives the state: its pool is only borrowed.
  std::shared_ptr<boost::asio::thread_pool> pool(&runtime.blocking_pool(), [](boost::asio::thread_pool*) {});
  // `config_path` is dereferenced for the config saver, so it must not be null.
  return AppState{
      .sessions = sessions,
      .relay_turns = {},
      .thumbnails = std::move(*thumbnails),
      .state_tx = state_tx,
      .ndi = std::move(ndi),
      .peplink = std::move(peplink),
      .config = std::make_shared<SharedConfig>(std::move(config)),
      .config_path = config_path,
      .config_saver = std::make_shared<ConfigSaver>(*config_path),
      .data_folder = data_folder,
      .slate_changes = std::make_shared<SlateChanges>(runtime.executor()),
      .telemetry = {},
      .events = {},
      .peplink_links = {},
      .executor = runtime.executor(),
      .blocking_pool = std::move(pool),
      .outside = std::move(outside),
      .external_ip = std::move(external_ip),
  };
}

}  // namespace vantorelle
