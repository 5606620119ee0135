#include "peplink/state.hpp"

#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "peplink/config.hpp"

namespace vantorelle {

PeplinkState::PeplinkState(std::filesystem::path config_path)
    : config_path_(std::move(config_path)), channel_(std::make_shared<Channel>()) {
  channel_->latest = std::make_shared<const PeplinkSnapshot>();
}

Expected<PeplinkState, std::string> PeplinkState::init(std::filesystem::path config_path) {
  auto loaded = PeplinkConfig::load(config_path);
  if (!loaded) return unexpected(std::move(loaded.error()));
  return PeplinkState(std::move(config_path));
}

PeplinkSnapshot PeplinkState::snapshot() const {
  std::shared_ptr<const PeplinkSnapshot> latest;
  {
    std::shared_lock lock(channel_->mutex);
    latest = channel_->latest;
  }
  return *latest;
}

void PeplinkState::publish(PeplinkSnapshot snapshot) {
  auto next = std::make_shared<const PeplinkSnapshot>(std::move(snapshot));
  std::unique_lock lock(channel_->mutex);
  channel_->latest.swap(next);
  // The previous snapshot is released after the lock, by `next`.
}

std::filesystem::path peplink_config_path(const std::filesystem::path& data_folder) {
  return data_folder / kPeplinkConfigFileName;
}

std::string peplink_init_failure_line(std::string_view error) {
  return "peplink: failed to initialize, running without it: " + std::string(error);
}

std::optional<PeplinkState> init_peplink(const std::filesystem::path& data_folder) {
  auto state = PeplinkState::init(peplink_config_path(data_folder));
  if (!state) {
    append_log(peplink_init_failure_line(state.error()));
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace vantorelle
