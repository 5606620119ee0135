#include "config/event_log.hpp"

#include <mutex>
#include <utility>

namespace vantorelle {

EventLog::EventLog() : shared_(std::make_shared<Shared>()) {}

void EventLog::push(std::string message) const {
  std::unique_lock lock(shared_->mutex);
  auto& entries = shared_->entries;
  if (entries.size() >= kMaxEvents) entries.pop_front();
  entries.push_back(EventEntry{utc_now(), std::move(message)});
}

std::vector<EventEntry> EventLog::snapshot() const {
  std::shared_lock lock(shared_->mutex);
  return {shared_->entries.begin(), shared_->entries.end()};
}

}  // namespace vantorelle
