/*
 * Limits repeated log lines. Both admit overloads lead to admit_from, which under one mutex looks
 * the line up by its exact text in a small vector of slots. It either writes the line now or
 * counts it toward one shared summary. count_held and summary run only under that lock, and
 * summary resets the counts it reports; log wraps admit and writes what it returns.
 */
#include "common/repeated_lines.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"

namespace vantorelle {

RepeatedLines::RepeatedLines(Settings settings) : settings_(settings) {}

std::optional<std::string> RepeatedLines::admit(std::string_view line, Clock::time_point now) {
  return admit_from(line, std::nullopt, now);
}

std::optional<std::string> RepeatedLines::admit(std::string_view line, const Address& from, Clock::time_point now) {
  return admit_from(line, from, now);
}

std::optional<std::string> RepeatedLines::admit_from(std::string_view line, const std::optional<Address>& from,
                                                     Clock::time_point now) {
  LockGuard lock(mutex_);
  // This is a linear search over at most `remembered` slots. The address takes no part in the
  // match, so one text from two callers shares a slot that keeps the first caller.
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.line == line; });
  if (it != seen_.end()) {
    it->seen_at = now;
    // Example with every = 1 min: the line is written at 0 s, held at 10 s and 20 s (repeated =
    // 2), and written at 70 s with " (2 more times since the last line)".
    if (now - it->logged_at < settings_.every) {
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

  if (seen_.size() < settings_.remembered) {
    seen_.push_back(Seen{std::string(line), from, now, now, 0});
    return std::string(line);
  }
  // A place whose line has stopped coming goes to the new one; what that
  // line still had unsaid goes to the summary.
  if (!seen_.empty()) {
    const auto quiet = std::min_element(seen_.begin(), seen_.end(),
                                        [](const Seen& a, const Seen& b) { return a.seen_at < b.seen_at; });
    // A slot is reused only after 2 * every of silence. Its repetitions that were never written go
    // into the summary count under its caller's address.
    if (now - quiet->seen_at >= 2 * settings_.every) {
      count_held(quiet->repeated, quiet->from);
      *quiet = Seen{std::string(line), from, now, now, 0};
      return std::string(line);
    }
  }

  // The refused line is counted itself. The summary is written at most once an interval, and the
  // first one at once because summarised_at_ starts empty.
  count_held(1, from);
  if (summarised_at_ && now - *summarised_at_ < settings_.every) return std::nullopt;
  summarised_at_ = now;
  return summary(line);
}

void RepeatedLines::count_held(std::uint64_t lines, const std::optional<Address>& from) {
  if (lines == 0) return;
  held_ += lines;
  // Once the set has overflowed, no more addresses are recorded until summary resets it, so the
  // summary reports "more than" kAddressesCounted.
  if (!from || held_from_full_) return;
  if (held_from_.size() < kAddressesCounted) {
    held_from_.insert(*from);
  } else if (!held_from_.contains(*from)) {
    held_from_full_ = true;
  }
}

std::string RepeatedLines::summary(std::string_view latest) {
  std::string text = std::to_string(held_);
  text += " more ";
  text += held_ == 1 ? settings_.subject.one : settings_.subject.many;
  if (!held_from_.empty()) {
    text += held_from_full_ ? " from more than " : " from ";
    text += std::to_string(held_from_.size());
    text += held_from_.size() == 1 && !held_from_full_ ? " address" : " addresses";
  }
  text += " (the latest: ";
  text += latest;
  text += ')';
  held_ = 0;
  // Swapping with an empty set also releases the buckets, not just the elements.
  std::unordered_set<Address>().swap(held_from_);
  held_from_full_ = false;
  return text;
}

void RepeatedLines::log(std::string_view line) {
  if (auto text = admit(line)) append_log(*text);
}

void RepeatedLines::log(std::string_view line, const Address& from) {
  if (auto text = admit(line, from)) append_log(*text);
}

// Only the slots are dropped; held_, held_from_ and summarised_at_ keep what is pending.
void RepeatedLines::clear() {
  LockGuard lock(mutex_);
  seen_.clear();
}

std::size_t RepeatedLines::lines_held() const {
  LockGuard lock(mutex_);
  return seen_.size();
}

std::size_t RepeatedLines::addresses_held() const {
  LockGuard lock(mutex_);
  return held_from_.size();
}

}  // namespace vantorelle
