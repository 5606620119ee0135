#include "common/ascii.hpp"

#include <cstring>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// A copy with no terminator and nothing after it, so the sanitizer sees any
// read past the end.
std::unique_ptr<char[]> exact_copy(std::string_view s) {
  auto p = std::make_unique<char[]>(s.size());
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

TEST(AsciiTest, ComparesIgnoringAsciiCaseOnlyAndNeverReadsPastEitherEnd) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"application", "Application", true},
      {"json", "JSON", true},
      {"upgrade", "UpGrAdE", true},
      {"", "", true},
      {"json", "jsonx", false},
      {"jsoN", "json ", false},
      {"[", "{", false},  // ASCII neighbours of the letters stay distinct
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"\tapplication/Json", "\tapplication/json", true},
  };
  for (const auto& c : cases) {
    auto a = exact_copy(c.a);
    auto b = exact_copy(c.b);
    EXPECT_EQ(ascii_iequals({a.get(), c.a.size()}, {b.get(), c.b.size()}), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vantorelle
