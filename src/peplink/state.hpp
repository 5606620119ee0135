#pragma once
// The Peplink component of the application state: where peplink_config.json
// lies, and the latest poll result.
//
// The poll task is the only publisher; the status handler and the ingests'
// peer identification take copies whenever they need one and never wait for
// a poll. Copies of a PeplinkState share the one latest value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "common/thread_annotations.hpp"
#include "common/utc_time.hpp"
#include "peplink/records.hpp"

namespace vantorelle {

// The latest poll result. The initial one has no devices, no error and no
// poll time.
struct PeplinkSnapshot {
  // From the last successful pass, in the device list's order.
  std::vector<PeplinkDevice> devices;
  // The last pass's error text; absent after a successful pass.
  std::optional<std::string> last_error;
  // When the last successful pass was published; absent until the first.
  std::optional<UtcTime> last_poll_at;

  bool operator==(const PeplinkSnapshot&) const = default;
};

class PeplinkState {
 public:
  // Loads the configuration once (creating the default file when it is
  // missing) and starts with the initial snapshot. The loaded values are
  // dropped: every user reads the file afresh. The error is the load's I/O
  // error text; the integration then stays off for the run.
  static Expected<PeplinkState, std::string> init(std::filesystem::path config_path);

  const std::filesystem::path& config_path() const { return config_path_; }

  // A copy of the current snapshot.
  PeplinkSnapshot snapshot() const;

  // Replaces the current snapshot; for the poll task, its only writer.
  void publish(PeplinkSnapshot snapshot);

  // Asks the poll task for a cycle now rather than at the end of its wait
  // (new credentials were saved). Asked while a cycle runs, the next cycle
  // follows it at once.
  void poll_now() const;

  // New credentials were saved (the same ones again too): the poll task
  // drops its client, with its token and organisation, and polls now. An
  // operator saves credentials again to recover from a token the service
  // no longer takes.
  void credentials_saved() const;
  // Counts credentials_saved() calls; the poll task builds a new client when
  // it changes.
  std::uint64_t credentials_generation() const;

  // For the poll task: completes after `interval`, or sooner when
  // poll_now() is called (or was called since the last wait).
  boost::asio::awaitable<void> wait_for_next_poll(std::chrono::milliseconds interval) const;

 private:
  struct Channel {
    mutable SharedMutex mutex;
    // Replaced whole on publish, so readers hold the lock only to take
    // the pointer and copy the records outside it.
    std::shared_ptr<const PeplinkSnapshot> latest VANTORELLE_GUARDED_BY(mutex);
  };
  struct Wake;

  explicit PeplinkState(std::filesystem::path config_path);

  std::filesystem::path config_path_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<std::atomic<std::uint64_t>> credentials_generation_;
};

// data_folder / "peplink_config.json"
std::filesystem::path peplink_config_path(const std::filesystem::path& data_folder);

// "peplink: failed to initialize, running without it: {error}"
std::string peplink_init_failure_line(std::string_view error);

// The start-up step: PeplinkState::init on the data folder's
// peplink_config.json; on failure appends peplink_init_failure_line to the
// log file and gives none, and the system runs without the integration.
std::optional<PeplinkState> init_peplink(const std::filesystem::path& data_folder);

}  // namespace vantorelle
