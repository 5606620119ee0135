#include "common/repeated_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Address = RepeatedLines::Address;

Address caller(std::uint32_t n) { return boost::asio::ip::address_v4(0x0A000000u + n); }
std::string refused(std::uint32_t n) { return "refused " + caller(n).to_string(); }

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

// More callers than it remembers (four): the first four are named one by
// one, and keep their own line a minute while they keep coming; the rest
// are counted and summarised, at once the first time and then at most once
// a minute. A place whose caller has been gone two minutes goes to the next
// newcomer, and what that caller still had unsaid goes to the summary.
TEST(RepeatedLinesTest, PastWhatItRemembersCallersAreSummarisedOnceAMinute) {
  struct Step {
    std::chrono::seconds at;
    std::uint32_t caller;
    std::optional<std::string> written;
  } steps[] = {
      {0s, 1, refused(1)},
      {0s, 2, refused(2)},
      {0s, 3, refused(3)},
      {0s, 4, refused(4)},
      // Every place taken: the first one more is said at once.
      {1s, 5, "1 more refusal from 1 address (the latest: refused 10.0.0.5)"},
      {2s, 6, std::nullopt},
      {3s, 5, std::nullopt},
      {4s, 1, std::nullopt},
      {5s, 1, std::nullopt},
      {30s, 2, std::nullopt},
      {58s, 6, std::nullopt},
      {59s, 7, std::nullopt},
      // A remembered caller keeps its own line through the crowd.
      {60s, 1, refused(1) + " (2 more times since the last line)"},
      // A minute after the last summary: 6 (twice), 5, 7 and 8.
      {61s, 8, "5 more refusals from 4 addresses (the latest: refused 10.0.0.8)"},
      // 3 and 4 have been gone not quite two minutes.
      {119s, 9, std::nullopt},
      // Now they have: their places go to 9 and 10.
      {120s, 9, refused(9)},
      {121s, 10, refused(10)},
      {122s, 11, "2 more refusals from 2 addresses (the latest: refused 10.0.0.11)"},
      {183s, 1, refused(1)},
      // 2 has been gone two minutes with one refusal unsaid: that one goes
      // to the summary, and 12 takes its place.
      {190s, 12, refused(12)},
      {191s, 13, "2 more refusals from 2 addresses (the latest: refused 10.0.0.13)"},
      {192s, 13, std::nullopt},
      {252s, 14, refused(14)},
  };
  RepeatedLines lines(RepeatedLines::callers(RepeatedLines::kRefusals));
  const auto start = RepeatedLines::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(refused(step.caller) + " at " + std::to_string(step.at.count()) + " s");
    EXPECT_EQ(lines.admit(refused(step.caller), caller(step.caller), start + step.at), step.written);
    EXPECT_LE(lines.lines_held(), RepeatedLines::kCallersRemembered);
  }
}

// However many callers come, it holds the lines of four and the addresses
// of at most kAddressesCounted, and writes four lines and one summary a
// minute.
TEST(RepeatedLinesTest, ACrowdOfAnySizeIsHeldInBoundedMemory) {
  RepeatedLines lines(RepeatedLines::callers(RepeatedLines::kRefusals));
  const auto start = RepeatedLines::Clock::now();
  constexpr std::uint32_t kCallers = 20'000;
  std::vector<std::string> written;
  for (std::uint32_t n = 1; n <= kCallers; ++n) {
    // Each caller twice, for two reasons.
    for (const char* why : {": wrong passphrase", ": site taken"}) {
      if (auto text = lines.admit(refused(n) + why, caller(n), start + std::chrono::microseconds(n))) {
        written.push_back(*text);
      }
    }
  }
  EXPECT_EQ(written, (std::vector<std::string>{
                         refused(1) + ": wrong passphrase",
                         refused(1) + ": site taken",
                         refused(2) + ": wrong passphrase",
                         refused(2) + ": site taken",
                         "1 more refusal from 1 address (the latest: refused 10.0.0.3: wrong passphrase)",
                     }));
  EXPECT_EQ(lines.lines_held(), RepeatedLines::kCallersRemembered);
  EXPECT_EQ(lines.addresses_held(), RepeatedLines::kAddressesCounted);

  EXPECT_EQ(lines.admit(refused(kCallers + 1), caller(kCallers + 1), start + 61s),
            std::to_string(2 * kCallers - 4) + " more refusals from more than " +
                std::to_string(RepeatedLines::kAddressesCounted) + " addresses (the latest: refused 10.0.78.33)");
  EXPECT_EQ(lines.addresses_held(), 0u);
  EXPECT_EQ(lines.lines_held(), RepeatedLines::kCallersRemembered);
}

// The gateway's own failures: many more texts remembered, and a summary
// that counts no addresses.
TEST(RepeatedLinesTest, FailuresPastWhatItRemembersAreSummarisedWithoutAddresses) {
  RepeatedLines lines;
  const auto now = RepeatedLines::Clock::now();
  for (std::size_t i = 0; i < RepeatedLines::kRemembered; ++i) {
    const std::string line = "push to station " + std::to_string(i) + ": connection refused";
    EXPECT_EQ(lines.admit(line, now), line);
  }
  EXPECT_EQ(lines.admit("fabric send failed", now), "1 more failure (the latest: fabric send failed)");
  EXPECT_EQ(lines.admit("fabric send failed", now), std::nullopt);
  EXPECT_EQ(lines.admit("fabric send failed again", now + 60s),
            "2 more failures (the latest: fabric send failed again)");
}

TEST(RepeatedLinesTest, ClearedLinesAreNewsAgainAndWhatWasCountedStaysCounted) {
  RepeatedLines lines(RepeatedLines::callers(RepeatedLines::kRefusals));
  const auto now = RepeatedLines::Clock::now();
  for (std::uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(lines.admit(refused(n), caller(n), now));
  EXPECT_FALSE(lines.admit(refused(1), caller(1), now));
  EXPECT_FALSE(lines.admit(refused(6), caller(6), now));
  lines.clear();
  EXPECT_EQ(lines.lines_held(), 0u);
  EXPECT_EQ(lines.admit(refused(1), caller(1), now), refused(1));
  for (std::uint32_t n = 2; n <= 4; ++n) EXPECT_EQ(lines.admit(refused(n), caller(n), now), refused(n));
  EXPECT_EQ(lines.admit(refused(7), caller(7), now + 60s),
            "2 more refusals from 2 addresses (the latest: refused 10.0.0.7)");
}

}  // namespace
}  // namespace vantorelle
