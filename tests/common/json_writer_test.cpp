/*
 * Checks a JSON writer against nlohmann's `dump`: a helper replays a parsed `ordered_json` through
 * the writer's begin/end, key and value calls. The text from `finish` must then equal `dump` byte
 * for byte at several indents. `finish` is called on an rvalue and yields either the text or an
 * error string. Malformed UTF-8 in any string turns the whole result into an error that names the
 * first bad byte.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorelle {
namespace {

using nlohmann::ordered_json;

// Writes a document through the writer, member by member.
void write(JsonWriter& w, const ordered_json& j) {
  // Only containers, strings, booleans and integers are replayed as such; every other type, floats
  // included, is written as null, so these documents hold no floats.
  switch (j.type()) {
    case ordered_json::value_t::object:
      w.begin_object();
      // `ordered_json` keeps insertion order, so keys reach the writer in the order `dump` emits
      // them.
      for (const auto& [k, v] : j.items()) w.key(k), write(w, v);
      w.end_object();
      return;
    case ordered_json::value_t::array:
      w.begin_array();
      for (const auto& v : j) write(w, v);
      w.end_array();
      return;
    case ordered_json::value_t::string: w.string(j.get_ref<const std::string&>()); return;
    case ordered_json::value_t::boolean: w.boolean(j.get<bool>()); return;
    case ordered_json::value_t::number_unsigned: w.number(j.get<std::uint64_t>()); return;
    case ordered_json::value_t::number_integer: w.number(j.get<std::int64_t>()); return;
    default: w.null(); return;
  }
}

std::string written(const ordered_json& j, int indent) {
  JsonWriter w(indent);
  write(w, j);
  // On failure returns an empty string after the failed expectation, so the caller's comparison
  // also shows the mismatch.
  auto text = std::move(w).finish();
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

TEST(JsonWriterTest, WritesWhatNlohmannDumpWritesByteForByte) {
  ordered_json controls;
  // Covers all 32 control characters, which must be escaped exactly as `dump` escapes them.
  for (int c = 0; c < 0x20; ++c) controls.push_back(std::string(1, static_cast<char>(c)));
  const ordered_json documents[] = {
      ordered_json::object(),
      ordered_json::array(),
      "plain",
      nullptr,
      ordered_json::parse(R"({"a":{},"b":[],"c":[[],{}],"d":[{"e":null}]})"),
      {{"quote\"back\\slash", "tab\tnew\nline\rfeed\fbs\b"}, {"del", "\x7F"}},
      {{"utf8", "R\xC3\xA9gie \xE2\x82\xAC \xF0\x9F\x93\xBA"}, {"controls", controls}},
      {{"zero", 0u},
       {"max", std::numeric_limits<std::uint64_t>::max()},
       {"negative", std::numeric_limits<std::int64_t>::min()},
       {"flags", {true, false}}},
      ordered_json::parse(R"({"z":1,"a":{"nested":{"deeper":[1,2,{"x":"y"}]}},"m":[null]})"),
  };
  for (const auto& j : documents) {
    // For `dump`, -1 means compact output and 0 means line breaks without indentation.
    for (const int indent : {-1, 0, 2, 4}) {
      EXPECT_EQ(written(j, indent), j.dump(indent)) << j.dump() << " indent " << indent;
    }
  }
}

TEST(JsonWriterTest, MalformedUtf8FailsTheWholeTextNamingTheFirstBadByte) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"ok \xFF", "invalid UTF-8 byte at index 3: 0xFF"},
      {"\xC3", "invalid UTF-8 byte at index 0: 0xC3"},            // cut off
      {"a\xC0\xAF", "invalid UTF-8 byte at index 1: 0xC0"},       // overlong
      {"\xED\xA0\x80", "invalid UTF-8 byte at index 0: 0xED"},    // surrogate
      {"\x80 then \xFE", "invalid UTF-8 byte at index 0: 0x80"},  // only the first is named
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.begin_array();
    w.string("fine");
    w.string(c.text);
    // This string is also malformed, but the error must still name the byte from `c.text`, which
    // was written earlier.
    w.string("\xFF also bad");
    w.end_array();
    auto text = std::move(w).finish();
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), c.error);
  }
}

}  // namespace
}  // namespace vantorelle
