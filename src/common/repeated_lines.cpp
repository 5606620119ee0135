#include "common/repeated_lines.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace vantorelle {

std::optional<std::string> RepeatedLines::admit(std::string_view line, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.line == line; });
  if (it == seen_.end()) {
    if (seen_.size() >= kRemembered) {
      const auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) {
        return a.logged_at < b.logged_at;
      });
      seen_.erase(oldest);
    }
    seen_.push_back(Seen{std::string(line), now, 0});
    return std::string(line);
  }
  if (now - it->logged_at < kEvery) {
    ++it->repeated;
    return std::nullopt;
  }
  std::string text(line);
  if (it->repeated > 0) {
    text += " (";
    text += std::to_string(it->repeated);
    text += it->repeated == 1 ? " more time since the last line)" : " more times since the last line)";
  }
  it->logged_at = now;
  it->repeated = 0;
  return text;
}

void RepeatedLines::log(std::string_view line) {
  if (auto text = admit(line)) append_log(*text);
}

void RepeatedLines::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

}  // namespace vantorelle
