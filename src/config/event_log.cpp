/*
 * Keeps the bounded event list behind one shared mutex: push appends under an exclusive lock and
 * drops the oldest entry when full; snapshot copies under a shared lock.
 */
#include "config/event_log.hpp"

#include <utility>

namespace vantorelle {

EventLog::EventLog() : shared_(std::make_shared<Shared>()) {}

void EventLog::push(std::string message) const {
  LockGuard lock(shared_->mutex);
  auto& entries = shared_->entries;
  if (entries.size() >= kMaxEvents) entries.pop_front();
  entries.push_back(EventEntry{utc_now(), std::move(message)});
}

std::vector<EventEntry> EventLog::snapshot() const {
  SharedLockGuard lock(shared_->mutex);
  return {shared_->entries.begin(), shared_->entries.end()};
}

}  // namespace vantorelle
