#include "common/repeated_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;

// Two callers refused again and again, their attempts interleaved: each
// line is written once, and again a minute after it was, with the count of
// what was held back meanwhile.
TEST(RepeatedLinesTest, EachLineIsWrittenOnceThenOnceAMinuteWithWhatCameMeanwhile) {
  struct Step {
    std::chrono::seconds at;
    const char* line;
    std::optional<std::string> written;
  } steps[] = {
      {0s, "refused 10.0.0.1", "refused 10.0.0.1"},
      {0s, "refused 10.0.0.2", "refused 10.0.0.2"},
      {1s, "refused 10.0.0.1", std::nullopt},
      {1s, "refused 10.0.0.2", std::nullopt},
      {2s, "refused 10.0.0.1", std::nullopt},
      {59s, "refused 10.0.0.2", std::nullopt},
      {60s, "refused 10.0.0.1", "refused 10.0.0.1 (2 more times since the last line)"},
      {60s, "refused 10.0.0.2", "refused 10.0.0.2 (2 more times since the last line)"},
      {61s, "refused 10.0.0.1", std::nullopt},
      {125s, "refused 10.0.0.1", "refused 10.0.0.1 (1 more time since the last line)"},
      {200s, "refused 10.0.0.2", "refused 10.0.0.2"},
  };
  RepeatedLines lines;
  const auto start = RepeatedLines::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.line) + " at " + std::to_string(step.at.count()) + " s");
    EXPECT_EQ(lines.admit(step.line, start + step.at), step.written);
  }
}

TEST(RepeatedLinesTest, ClearedLinesAreNewsAgainAndAFloodOfDistinctLinesIsEachWritten) {
  RepeatedLines lines;
  const auto now = RepeatedLines::Clock::now();
  EXPECT_TRUE(lines.admit("down", now));
  EXPECT_FALSE(lines.admit("down", now));
  lines.clear();
  EXPECT_EQ(lines.admit("down", now), "down");

  // More distinct lines than it remembers: each is still written, and the
  // ones it forgot are written again.
  std::vector<std::string> flood;
  for (std::size_t i = 0; i < 2 * RepeatedLines::kRemembered; ++i) flood.push_back("caller " + std::to_string(i));
  for (const auto& line : flood) EXPECT_EQ(lines.admit(line, now), line);
  EXPECT_EQ(lines.admit(flood.front(), now), flood.front());
  EXPECT_FALSE(lines.admit(flood.back(), now));
}

}  // namespace
}  // namespace vantorelle
