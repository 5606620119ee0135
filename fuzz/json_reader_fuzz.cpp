// The strict JSON reader against nlohmann's parser, which serves as the
// reference for what is well-formed JSON and what its values are:
//  - the reader accepts a whole document (walked generically, and skipped)
//    exactly when nlohmann does, apart from the nesting limit, which only
//    refuses documents that really nest deeper than the limit;
//  - the values the reader gives (strings with their escapes decoded,
//    numbers, member names) are the ones nlohmann gives;
//  - with what follows the first value ignored, any document the reader
//    accepts whole is accepted too, and so is that document followed by
//    anything;
//  - every refusal says where it stopped, within the text.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vantorelle;

bool beyond_double = false;

// Any JSON value, read through the reader's generic cursor. Object members
// keep the later value when a name repeats, as nlohmann does.
void read_any(json::Reader& r, nlohmann::json& out) {
  switch (r.peek()) {
    case json::Token::Null:
      r.read_null();
      out = nullptr;
      return;
    case json::Token::Bool:
      out = r.read_bool();
      return;
    case json::Token::String:
      out = r.read_string();
      return;
    case json::Token::Number: {
      const json::Number n = r.read_number("a number");
      const std::string text(n.text);
      if (n.integer) {
        if (n.negative) {
          std::int64_t v = 0;
          const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          if (ec == std::errc() && end == text.data() + text.size()) {
            out = v;
            return;
          }
        } else {
          std::uint64_t v = 0;
          const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          if (ec == std::errc() && end == text.data() + text.size()) {
            out = v;
            return;
          }
        }
      }
      const double v = std::strtod(text.c_str(), nullptr);
      // nlohmann refuses a number beyond the range of a double; the reader
      // leaves that to whoever reads the number as one.
      if (!std::isfinite(v)) beyond_double = true;
      out = v;
      return;
    }
    case json::Token::Object: {
      r.begin_object("a map");
      out = nlohmann::json::object();
      std::string name;
      while (r.next_member(name)) {
        nlohmann::json value;
        read_any(r, value);
        out[name] = std::move(value);
      }
      return;
    }
    case json::Token::Array: {
      r.begin_array("a sequence");
      out = nlohmann::json::array();
      while (r.next_element()) {
        nlohmann::json value;
        read_any(r, value);
        out.push_back(std::move(value));
      }
      return;
    }
  }
}

struct Any {
  nlohmann::json value;
};

// The nesting depth of a document nlohmann accepted.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

void check_position(const json::ReadError& e, std::string_view text) {
  FUZZ_CHECK(e.line >= 1);
  FUZZ_CHECK(!e.message.empty());
  FUZZ_CHECK(!e.text().empty());
  // The position lies within the text: count its lines.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(e.line <= lines, e.text());
}

}  // namespace

template <>
struct vantorelle::json::Decoder<Any> {
  static void decode(Reader& r, Any& v) { read_any(r, v.value); }
};

struct Skipped {};
template <>
struct vantorelle::json::Decoder<Skipped> {
  static void decode(Reader& r, Skipped&) { r.skip_value(); }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  beyond_double = false;
  const auto walked = json::decode<Any>(text);
  const auto skipped = json::decode<Skipped>(text);
  // nlohmann skips a leading UTF-8 byte order mark and takes a NUL byte for
  // the end of the text; the strict reader does neither, so such texts are
  // not compared with it (a NUL byte is never part of a JSON text).
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (has_nul) FUZZ_CHECK(!walked.has_value() && !skipped.has_value());
  const bool bom = has_nul || text.starts_with("\xEF\xBB\xBF");
  const bool reference_accepts = !bom && nlohmann::json::accept(text.begin(), text.end());

  FUZZ_CHECK(walked.has_value() == skipped.has_value(),
             walked ? skipped.error().text() : walked.error().text());

  if (walked) {
    FUZZ_CHECK(bom || beyond_double || reference_accepts, "the reader accepted what nlohmann refuses");
    if (!bom && !beyond_double) {
      const auto reference = nlohmann::json::parse(text.begin(), text.end());
      FUZZ_CHECK(walked->value == reference, walked->value.dump() + " vs " + reference.dump());
    }
  } else {
    check_position(walked.error(), text);
    check_position(skipped.error(), text);
    FUZZ_CHECK(walked.error() == skipped.error(), walked.error().text() + " vs " + skipped.error().text());
    if (reference_accepts) {
      FUZZ_CHECK(walked.error().message == "recursion limit exceeded", walked.error().text());
      FUZZ_CHECK(nesting_depth(text) > json::ReadOptions{}.max_depth);
    }
  }

  // What follows the first value is not examined.
  const auto first_value = json::decode<Skipped>(text, {.trailing = json::Trailing::Ignore});
  if (walked) {
    FUZZ_CHECK(first_value.has_value(), first_value.error().text());
    std::string longer(text);
    longer += "} trailing \xff";
    FUZZ_CHECK((json::decode<Any>(longer, {.trailing = json::Trailing::Ignore}).has_value()));
  } else if (!first_value) {
    check_position(first_value.error(), text);
  }
  return 0;
}
