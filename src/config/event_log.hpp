#pragma once
// The in-memory list of the last operator-visible events (a route applied, a
// site connected, a device gone offline) that the dashboard shows. Not
// persisted: it starts empty on every run.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/thread_annotations.hpp"
#include "common/utc_time.hpp"

namespace vantorelle {

// As the events route sends it: {"timestamp": "<UTC time text>", "message": "..."}.
#define VANTORELLE_EVENT_ENTRY_MEMBERS(X) \
  X(timestamp, UtcTime, Required)         \
  X(message, std::string, Required)

struct EventEntry {
  VANTORELLE_EVENT_ENTRY_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const EventEntry&) const = default;
};
VANTORELLE_DESCRIBE(EventEntry, VANTORELLE_EVENT_ENTRY_MEMBERS)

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

}  // namespace vantorelle
