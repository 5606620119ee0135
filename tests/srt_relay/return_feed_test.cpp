// How the return multiplexer names a site's return feed, matches callers to
// sites, and shows a refused stream id in its log line.

#include "srt_relay/return_feed.hpp"

#include <gtest/gtest.h>

#include "config/operations.hpp"

namespace vantorelle {
namespace {

TEST(ReturnFeedNamesTest, StreamIdComesFromTheIndexAndTheKeyFromTheId) {
  EXPECT_EQ(return_stream_id(3), "return_site_3");
  EXPECT_EQ(return_stream_id(4294967295u), "return_site_4294967295");
  EXPECT_EQ(return_feed_key("site-3"), "return_site-3");
  EXPECT_EQ(return_feed_label("North"), "Return feed for North");
}

TEST(ReturnFeedMatchTest, OnlyTheExactStreamIdOfAConfiguredSiteMatches) {
  MatrixState config;
  ASSERT_TRUE(add_site(config, "One", Protocol::Srt, std::nullopt));
  ASSERT_TRUE(add_site(config, "Two", Protocol::Srt, std::nullopt));
  // A site whose id and index disagree: matching goes by the index.
  Source odd;
  odd.id = "site-40";
  odd.name = "Odd";
  odd.index = 12;
  config.remote_sites.emplace(odd.id, odd);

  const auto two = match_return_site(config, "return_site_2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->id, "site-2");
  EXPECT_EQ(two->name, "Two");
  EXPECT_EQ(two->index, 2u);
  const auto by_index = match_return_site(config, "return_site_12");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->id, "site-40");

  using namespace std::string_view_literals;
  const std::string_view refused_ids[] = {"Return_site_2"sv, "RETURN_SITE_2", "return_site_02", "return_site_2 ", " return_site_2", "return_site_+2",
        "return_site-2", "return_site_40", "return_site_", "return_site_0", "return_site_3", "",
        "return_site_2\0"sv, "return_site_2\n"};
  for (const std::string_view refused : refused_ids) {
    EXPECT_FALSE(match_return_site(config, refused)) << stream_id_debug_text(refused);
  }
  EXPECT_FALSE(match_return_site(MatrixState{}, "return_site_1"));
}

TEST(ReturnFeedMatchTest, TheStreamIdIsShownQuotedWithEverythingUnprintableEscaped) {
  struct Case {
    std::optional<std::string_view> stream_id;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "(none)"},
      {"", "\"\""},
      {"return_site_02", "\"return_site_02\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nfeed\rtab\t", "\"line\\nfeed\\rtab\\t\""},
      {std::string_view("\x01\x1b[31m\x7f\0", 8), "\"\\u{1}\\u{1b}[31m\\u{7f}\\u{0}\""},
      // Printable non-ASCII stays; C1 controls and bytes that are not UTF-8
      // are escaped, so the log file stays valid UTF-8.
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\"\\u{85}\\u{9f}\xc2\xa0\""},
      {"\xff\xc3(\xe2\x82", "\"\\x{ff}\\x{c3}(\\x{e2}\\x{82}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_id_debug_text(c.stream_id), c.shown);
  }
}

}  // namespace
}  // namespace vantorelle
