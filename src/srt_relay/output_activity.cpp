#include "srt_relay/output_activity.hpp"

#include <utility>

namespace vantorelle {

OutputActivity::OutputActivity(RelayBookkeeping book, std::chrono::milliseconds silence)
    : book_(std::move(book)), silence_(silence) {}

OutputActivity::~OutputActivity() {
  if (sending_.load(std::memory_order_acquire)) book_.disconnected();
}

void OutputActivity::sent(std::uint64_t bytes, std::uint64_t packets, Clock::time_point now) {
  // Noted before the spell is looked at, so that a check that sees this
  // spell also sees the time.
  last_sent_.store(now.time_since_epoch().count(), std::memory_order_release);
  if (!sending_.load(std::memory_order_acquire)) {
    std::lock_guard lock(spell_);
    if (!sending_.load(std::memory_order_relaxed)) {
      // A new spell's counters start at 0: counted only once it has begun.
      book_.connected();
      sending_.store(true, std::memory_order_release);
    }
  }
  book_.traffic.add(bytes, packets);
}

void OutputActivity::check(Clock::time_point now) {
  if (!sending_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(spell_);
  const Clock::time_point last{Clock::duration(last_sent_.load(std::memory_order_acquire))};
  if (sending_.load(std::memory_order_relaxed) && now - last >= silence_) {
    book_.disconnected();
    sending_.store(false, std::memory_order_release);
  }
}

}  // namespace vantorelle
