// The Content-Type check of JSON bodies. Beyond reading no byte outside the
// header value (the sanitizers watch that), its answer must not depend on
// letter case, on white space around the value or on one more well-formed
// parameter, and a value whose type or subtype is not JSON is never taken.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/json_body.hpp"

namespace {

using vantorelle::is_json_media_type;

std::string with_case(std::string_view s, int (*change)(int)) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return out;
}

// The value in a heap block of exactly its size, so that a read one byte
// past it is caught.
bool check_exact(std::string_view s) {
  const auto block = std::make_unique<char[]>(s.size());
  if (!s.empty()) std::memcpy(block.get(), s.data(), s.size());
  return is_json_media_type(std::string_view(block.get(), s.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool json = check_exact(value);

  FUZZ_CHECK(check_exact(with_case(value, [](int c) { return std::tolower(c); })) == json);
  FUZZ_CHECK(check_exact(with_case(value, [](int c) { return std::toupper(c); })) == json);
  FUZZ_CHECK(check_exact(" \t" + std::string(value) + "\t ") == json);
  if (json) {
    // One more parameter, unless the value already ends in a separator.
    const auto last = std::string(value).find_last_not_of(" \t");
    if (last == std::string::npos || value[last] != ';') {
      FUZZ_CHECK(check_exact(std::string(value) + "; charset=utf-8"));
    }
    const auto lower = with_case(value, [](int c) { return std::tolower(c); });
    const auto slash = lower.find('/');
    FUZZ_CHECK(slash != std::string::npos);
    std::string_view type(lower.data(), slash);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    FUZZ_CHECK(type == "application", lower);
    std::string_view rest(lower);
    rest.remove_prefix(slash + 1);
    const auto end = rest.find_first_of(" \t;");
    const auto subtype = rest.substr(0, end);
    FUZZ_CHECK(subtype == "json" || subtype.ends_with("+json"), lower);
  }
  return 0;
}
