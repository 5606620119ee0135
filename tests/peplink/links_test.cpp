/*
 * Checks that PeplinkLinks copies share one site-to-device map: a set or remove through either is
 * seen through the other, and setting nullopt removes the entry.
 */
#include "peplink/links.hpp"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(PeplinkLinksTest, CopiesShareOneMapAndNoneForgets) {
  PeplinkLinks links;
  PeplinkLinks copy = links;
  EXPECT_EQ(links.device_for_site("site-1"), std::nullopt);
  // Clearing or removing an absent site just leaves the map as it was.
  links.set("site-1", std::nullopt);  // nothing to forget: no effect
  links.remove("site-9");
  copy.set("site-1", "1111-2222-3333");
  EXPECT_EQ(links.device_for_site("site-1"), "1111-2222-3333");
  links.set("site-1", "AAAA-BBBB-CCCC");
  EXPECT_EQ(copy.device_for_site("site-1"), "AAAA-BBBB-CCCC");
  copy.set("site-1", std::nullopt);
  EXPECT_EQ(links.device_for_site("site-1"), std::nullopt);
  links.set("site-2", "X");
  links.remove("site-2");
  EXPECT_EQ(copy.device_for_site("site-2"), std::nullopt);
}

}  // namespace
}  // namespace vantorelle
