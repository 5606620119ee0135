#pragma once
// Keeps a failure that comes again and again from flooding the log. A line
// is written the first time it comes; while the same line keeps coming it
// is written again at most once an interval (a minute), with how often it
// came meanwhile. Lines are told apart by their whole text, so a text that
// names the reason and the caller limits each reason of each caller on its
// own: two callers that keep being refused for two reasons give four lines,
// not one line per attempt. (A caller's port changes with each attempt; a
// text that names a caller names its address only.)
//
// It remembers a bounded number of lines, and the log stays quiet however
// many callers there are: a line that finds every place taken by a line that
// is still coming is not written but counted, and what was counted is
// written as one summary an interval, "N more refusals from M addresses
// (the latest: ...)", in the words of the lines' subject. A remembered line
// keeps its place, and its own line an interval, for as long as it keeps
// coming; a place whose line has not come for two intervals goes to the
// next new line. So in any one interval at most `remembered` lines and one
// summary are written.
//
// The distinct addresses among the counted lines are themselves counted in
// a bounded set: exactly up to kAddressesCounted, then said as "or more".
// (An estimate would need no such bound but would be inexact even for a
// handful of callers; a set of this size covers every crowd an operator
// can act on one by one, and it lives only while a summary is pending.)
//
// Thread-safe: libsrt's threads and tasks may share one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/thread_annotations.hpp"

namespace vantorelle {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  static constexpr Clock::duration kEvery = std::chrono::minutes(1);
  // Lines a limiter of the gateway's own failures remembers: their texts
  // are the gateway's, so a few dozen cover every failure it can meet at
  // once.
  static constexpr std::size_t kRemembered = 64;
  // Lines a limiter of callers remembers: the few an operator needs to see
  // one by one (an encoder, its backup), and no more lines an interval than
  // a reader can take in.
  static constexpr std::size_t kCallersRemembered = 4;
  static constexpr std::size_t kAddressesCounted = 1024;

  // What the lines are, as their summary counts them ("refusal",
  // "refusals").
  struct Subject {
    std::string_view one;
    std::string_view many;
  };
  static constexpr Subject kFailures{"failure", "failures"};
  static constexpr Subject kRefusals{"refusal", "refusals"};

  struct Settings {
    Subject subject = kFailures;
    std::size_t remembered = kRemembered;
    Clock::duration every = kEvery;
  };
  // For lines that name callers: few remembered.
  static Settings callers(Subject subject, Clock::duration every = kEvery) {
    return Settings{subject, kCallersRemembered, every};
  }

  RepeatedLines() : RepeatedLines(Settings{}) {}
  explicit RepeatedLines(Settings settings);

  // The line to write now (with "(n more times since the last line)" when
  // it came meanwhile, or a summary in its place), or none while it is held
  // back. `from`: the caller the line is about, counted by the summary.
  std::optional<std::string> admit(std::string_view line, Clock::time_point now = Clock::now())
      VANTORELLE_EXCLUDES(mutex_);
  std::optional<std::string> admit(std::string_view line, const Address& from, Clock::time_point now = Clock::now())
      VANTORELLE_EXCLUDES(mutex_);
  // Writes what admit() lets through to the log.
  void log(std::string_view line) VANTORELLE_EXCLUDES(mutex_);
  void log(std::string_view line, const Address& from) VANTORELLE_EXCLUDES(mutex_);
  // Forgets every line: each is news again (a relay that connected). What
  // is counted for the next summary stays counted.
  void clear() VANTORELLE_EXCLUDES(mutex_);

  // What it holds now: the lines it remembers (at most `remembered`) and
  // the addresses it counts for the next summary (at most
  // kAddressesCounted).
  std::size_t lines_held() const VANTORELLE_EXCLUDES(mutex_);
  std::size_t addresses_held() const VANTORELLE_EXCLUDES(mutex_);

 private:
  struct Seen {
    std::string line;
    std::optional<Address> from;
    Clock::time_point logged_at;
    Clock::time_point seen_at;
    std::uint64_t repeated = 0;
  };
  std::optional<std::string> admit_from(std::string_view line, const std::optional<Address>& from,
                                        Clock::time_point now) VANTORELLE_EXCLUDES(mutex_);
  void count_held(std::uint64_t lines, const std::optional<Address>& from) VANTORELLE_REQUIRES(mutex_);
  std::string summary(std::string_view latest) VANTORELLE_REQUIRES(mutex_);

  const Settings settings_;
  mutable Mutex mutex_;
  std::vector<Seen> seen_ VANTORELLE_GUARDED_BY(mutex_);
  // Lines counted for the next summary, and the distinct addresses among
  // them (at most kAddressesCounted).
  std::uint64_t held_ VANTORELLE_GUARDED_BY(mutex_) = 0;
  std::unordered_set<Address> held_from_ VANTORELLE_GUARDED_BY(mutex_);
  bool held_from_full_ VANTORELLE_GUARDED_BY(mutex_) = false;
  std::optional<Clock::time_point> summarised_at_ VANTORELLE_GUARDED_BY(mutex_);
};

}  // namespace vantorelle
