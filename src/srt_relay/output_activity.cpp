#include "srt_relay/output_activity.hpp"

#include <utility>

namespace vantorelle {

OutputActivity::OutputActivity(TrafficStats traffic, std::string key, std::chrono::milliseconds silence)
    : traffic_(std::move(traffic)), key_(std::move(key)), counter_(traffic_.counter(key_)), silence_(silence) {}

OutputActivity::~OutputActivity() {
  if (sending_) traffic_.mark_disconnected(key_);
}

void OutputActivity::sent(std::uint64_t bytes, std::uint64_t packets, Clock::time_point now) {
  if (!sending_) {
    traffic_.mark_connected(key_);
    sending_ = true;
  }
  counter_.add(bytes, packets);
  last_sent_ = now;
}

void OutputActivity::check(Clock::time_point now) {
  if (sending_ && now - last_sent_ >= silence_) {
    traffic_.mark_disconnected(key_);
    sending_ = false;
  }
}

}  // namespace vantorelle
