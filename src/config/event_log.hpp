#pragma once
// The in-memory list of the last operator-visible events (a route applied, a
// site connected, a device gone offline) that the dashboard shows. Not
// persisted: it starts empty on every run.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_annotations.hpp"
#include "common/utc_time.hpp"

namespace vantorelle {

struct EventEntry {
  UtcTime timestamp;
  std::string message;

  bool operator==(const EventEntry&) const = default;
};

// A shared handle: every copy refers to the same list. Holds at most
// kMaxEvents entries, oldest first; adding to a full list drops the oldest.
// Safe to use from any thread.
class EventLog {
 public:
  static constexpr std::size_t kMaxEvents = 500;

  // A new, empty list.
  EventLog();

  // Stamps the message with the current UTC time. The clock is read under
  // the lock, so the list's order is also the order of its timestamps.
  void push(std::string message) const;

  // A copy of every entry, oldest first.
  std::vector<EventEntry> snapshot() const;

 private:
  struct Shared {
    mutable SharedMutex mutex;
    std::deque<EventEntry> entries VANTORELLE_GUARDED_BY(mutex);
  };
  std::shared_ptr<Shared> shared_;
};

// {"timestamp": "<UTC time text>", "message": "..."}, in that order.
nlohmann::ordered_json to_json(const EventEntry& entry);

// A JSON array of entries in the given order; empty list -> [].
nlohmann::ordered_json to_json(const std::vector<EventEntry>& entries);

}  // namespace vantorelle
