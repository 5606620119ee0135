/*
 * Tests a JSON reader that turns text into C++ values through `Decoder` specializations, checking
 * both accepted input and the exact text of every refusal. Each test type gets a `Decoder<T>`
 * whose function-local static `Record` or `Enum` describes its members once and is reused on every
 * call. `decode<T>` drives these and returns either the value or a `ReadError` carrying kind,
 * message, member path, line and column. Records are read from objects by name or from arrays by
 * position, and unknown members are skipped. `ReadOptions` choose how text after the value is
 * treated and how deep a decoded value may nest.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle::json {

namespace {

// In array form the members are read by position in the order its record declares them, so
// `["vmix-2", 3]` gives station_id then slot.
struct Slot {
  std::string station_id;
  std::uint32_t slot = 0;
};

// Read by exact variant name, either as a string such as `"Blue"` or as a single-key map such as
// `{"Blue":null}`, so `"red"` is refused.
enum class Color { Red, Green, Blue };

// A request-like record: one required member, an optional one that takes
// null, one with a default that does not, a nested list and an enumeration.
struct Request {
  std::string name;
  std::optional<std::uint16_t> port;
  std::int32_t level = 7;
  std::vector<Slot> slots;
  // Stays `Red` when the member is absent.
  Color color = Color::Red;
};

struct Aliased {
  // Also filled from the member "salvos" through the record's alias, and giving both names in one
  // object counts as a duplicate.
  std::vector<std::string> presets;
};

// A value that nests as deep as its text does.
struct Tree {
  // Each array level decodes another `Tree`, so `[[[]]]` builds three levels of kids, which lets
  // the tests reach the depth limit.
  std::vector<Tree> kids;
};

// Every member is optional and defaults to zero, so each case sets only the member whose width
// limits it tests.
struct Numbers {
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

}  // namespace

template <>
struct Decoder<Slot> {
  static void decode(Reader& r, Slot& v) {
    // The order of the `required` calls fixes the array positions: station_id at 0, slot at 1.
    static const Record<Slot> record =
        Record<Slot>("Slot").required("station_id", &Slot::station_id).required("slot", &Slot::slot);
    record.decode(r, v);
  }
};

template <>
struct Decoder<Color> {
  static void decode(Reader& r, Color& v) {
    // The error for an unknown variant lists the names in this declared order: `Red`, `Green`,
    // `Blue`.
    static const Enum<Color> e("Color", {{"Red", Color::Red}, {"Green", Color::Green}, {"Blue", Color::Blue}});
    e.decode(r, v);
  }
};

template <>
struct Decoder<Request> {
  static void decode(Reader& r, Request& v) {
    // `array_min(1)` lets an array carry only the leading name, so `["cam"]` is accepted with
    // defaults while `[]` is refused as "expected struct Request with 5 elements". Six elements
    // are refused as trailing characters.
    static const Record<Request> record = Record<Request>("Request")
                                              .required("name", &Request::name)
                                              .optional("port", &Request::port)
                                              .optional("level", &Request::level)
                                              .optional("slots", &Request::slots)
                                              .optional("color", &Request::color)
                                              .array_min(1);
    record.decode(r, v);
  }
};

template <>
struct Decoder<Aliased> {
  static void decode(Reader& r, Aliased& v) {
    // `alias` attaches to the member declared just before it, and a duplicate is reported under
    // the declared name `presets`.
    static const Record<Aliased> record =
        Record<Aliased>("Aliased").optional("presets", &Aliased::presets).alias("salvos");
    record.decode(r, v);
  }
};

template <>
struct Decoder<Tree> {
  // A `Tree` reads as a bare list of `Tree`s with no record around it, so each `[` adds one level
  // and `[]` is a `Tree` with no kids.
  static void decode(Reader& r, Tree& v) { Decoder<std::vector<Tree>>::decode(r, v.kids); }
};

template <>
struct Decoder<Numbers> {
  static void decode(Reader& r, Numbers& v) {
    static const Record<Numbers> record = Record<Numbers>("Numbers")
                                              .optional("u64", &Numbers::u64)
                                              .optional("i32", &Numbers::i32)
                                              .optional("i64", &Numbers::i64)
                                              .optional("f64", &Numbers::f64);
    record.decode(r, v);
  }
};

namespace {

// Folds a success into "(accepted)" and a failure into the path-prefixed message with its
// position, so one string comparison checks message, path, line and column together.
std::string error_of(std::string_view text, ReadOptions options = {}) {
  auto r = decode<Request>(text, options);
  if (r) return "(accepted)";
  return r.error().text_with_path();
}

TEST(JsonReaderTest, ReadsRecordsFromObjects) {
  // Member order is free, and the unknown member is skipped whole even with nested values and an
  // escape inside. The extra member inside the slot is ignored too, a null port leaves the
  // optional empty, and color comes from a single-key map.
  auto r = decode<Request>(R"({"color":{"Blue":null},"unknown":{"a":[1,{"b":null}],"c":"\u00e9"},"name":"cam",
      "slots":[{"slot":2,"station_id":"vmix-1","extra":true}],"port":null})");
  ASSERT_TRUE(r) << r.error().text_with_path();
  EXPECT_EQ(r->name, "cam");
  EXPECT_FALSE(r->port.has_value());
  EXPECT_EQ(r->level, 7);
  ASSERT_EQ(r->slots.size(), 1u);
  EXPECT_EQ(r->slots[0].station_id, "vmix-1");
  EXPECT_EQ(r->slots[0].slot, 2u);
  EXPECT_EQ(r->color, Color::Blue);
}

TEST(JsonReaderTest, ReadsRecordsFromArrays) {
  // A short array fills leading members only; the rest keep their defaults, as level's 7 shows.
  auto short_form = decode<Request>(R"(["cam"])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_EQ(short_form->name, "cam");
  EXPECT_EQ(short_form->level, 7);

  // Positions follow declaration order: name, port, level, slots, color. The nested `Slot` is
  // itself given as an array.
  auto full = decode<Request>(R"(["cam", 5004, -3, [["vmix-2", 3]], "Green"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->port, 5004);
  EXPECT_EQ(full->level, -3);
  ASSERT_EQ(full->slots.size(), 1u);
  EXPECT_EQ(full->slots[0].station_id, "vmix-2");
  EXPECT_EQ(full->color, Color::Green);
}

TEST(JsonReaderTest, DecodesStringEscapes) {
  auto r = decode<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0041")");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80" "A"));
}

// Every refusal with its exact text: message, member path, line and column.
TEST(JsonReaderTest, RefusalsNameTheCauseAndWhereTheReaderStopped) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // members
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":null,"name":"b"})", "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
      {R"({"name":"a","level":null})", "level: invalid type: null, expected i32 at line 1 column 24"},
      {R"({"name":"a","port":65536})", "port: invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "port: invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":-0})", "port: invalid value: integer `-0`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.0})", "port: invalid type: floating point `1.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":1e3})", "port: invalid type: floating point `1e3`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":"80"})", "port: invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","port":123456789012345678901234567890})",
       "port: invalid value: integer `123456789012345678901234567890`, expected u16 at line 1 column 49"},
      {R"({"name":"a","level":2147483648})",
       "level: invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {R"({"name":true})", "name: invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":{"x":1}})", "name: invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":[]})", "name: invalid type: sequence, expected a string at line 1 column 9"},
      // nested records, lists and enumerations carry their path
      {R"({"name":"a","slots":[{"station_id":"x","slot":1},{"station_id":"y","slot":"2"}]})",
       "slots[1].slot: invalid type: string \"2\", expected u32 at line 1 column 77"},
      {R"({"name":"a","slots":[{"station_id":"x"}]})", "slots[0]: missing field `slot` at line 1 column 39"},
      {R"({"name":"a","slots":[{"slot":1,"slot":2}]})", "slots[0]: duplicate field `slot` at line 1 column 37"},
      {R"({"name":"a","slots":{}})", "slots: invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"a","color":"Purple"})",
       "color: unknown variant `Purple`, expected one of `Red`, `Green`, `Blue` at line 1 column 28"},
      {R"({"name":"a","color":"red"})",
       "color: unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 25"},
      {R"({"name":"a","color":{"Red":1}})", "color.Red: invalid type: integer `1`, expected unit variant at line 1 column 28"},
      {R"({"name":"a","color":{"Red":null,"Blue":null}})",
       "color: expected a map with a single key at line 1 column 38"},
      {R"({"name":"a","color":{}})", "color: expected a map with a single key at line 1 column 22"},
      {R"({"name":"a","color":0})", "color: invalid type: integer `0`, expected enum Color at line 1 column 21"},
      // the record as a whole
      {R"("cam")", "invalid type: string \"cam\", expected struct Request at line 1 column 5"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Request with 5 elements at line 1 column 2"},
      {R"(["a",1,2,[],"Red",0])", "trailing characters at line 1 column 19"},
      {R"(["a",1,2,[],"Red",])", "trailing comma at line 1 column 19"},
      {R"(["a",1,2,[],"Red" 0])", "expected `,` or `]` at line 1 column 19"},
      {R"({"name":"a","slots":[["x"]]})",
       "slots[0]: invalid length 1, expected struct Slot with 2 elements at line 1 column 26"},
      // syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":tru})", "name: expected ident at line 1 column 12"},
      {R"({"name":"a\q"})", "name: invalid escape at line 1 column 12"},
      {R"({"name":"a\u12G4"})", "name: invalid escape at line 1 column 15"},
      {R"({"name":"\ud800"})", "name: lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800\u0041"})", "name: lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"name":"\udc00"})", "name: lone trailing surrogate in hex escape at line 1 column 15"},
      {R"({"name":"a)", "name: EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\tb\"}", "name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xFF\"}", "name: invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xC0\xAF\"}", "name: invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xED\xA0\x80\"}", "name: invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xF4\x90\x80\x80\"}", "name: invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xE2\x82\"}", "name: invalid unicode code point at line 1 column 10"},
      {"{\"x\":\xC3\xA9}", "expected value at line 1 column 6"},
      {R"({"name":"a","port":01})", "port: invalid number at line 1 column 21"},
      {R"({"name":"a","port":-})", "port: invalid number at line 1 column 21"},
      {R"({"name":"a","port":1.})", "port: invalid number at line 1 column 22"},
      {R"({"name":"a","port":1e})", "port: invalid number at line 1 column 22"},
      {R"({"name":"a","x":[1,}})", "expected value at line 1 column 20"},
      {R"({"name":"a","x":[1,]})", "trailing comma at line 1 column 20"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      // positions count lines and characters, not bytes
      {"{\n  \"name\": \"a\",\n  \"port\": \"x\"\n}", "port: invalid type: string \"x\", expected u16 at line 3 column 13"},
      {"{\"name\":\"\xC3\xA9\xC3\xA9\",\"port\":true}",
       "port: invalid type: boolean `true`, expected u16 at line 1 column 24"},
  };
  // Columns count characters and name the last one read: for example, `{"port":1}` has ten
  // characters, and the missing name is reported at column 10, its closing brace. Empty text
  // reports column 0.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// `kind` separates malformed text (`Syntax`) from well-formed text of the wrong shape (`Data`).
// `text()` leaves out the path, which is held separately and is empty at the top level.
TEST(JsonReaderTest, SyntaxAndDataRefusalsAreTold) {
  auto syntax = decode<Request>(R"({"name":"a",})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ReadError::Kind::Syntax);

  auto data = decode<Request>(R"({"port":1})");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ReadError::Kind::Data);
  EXPECT_EQ(data.error().message, "missing field `name`");
  EXPECT_EQ(data.error().path, "");
  EXPECT_EQ(data.error().line, 1u);
  EXPECT_EQ(data.error().column, 10u);

  auto nested = decode<Request>(R"({"name":"a","slots":[{"station_id":1,"slot":1}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, ReadError::Kind::Data);
  EXPECT_EQ(nested.error().path, "slots[0].station_id");
  EXPECT_EQ(nested.error().text(), "invalid type: integer `1`, expected a string at line 1 column 36");
}

TEST(JsonReaderTest, WhatFollowsTheValueIsRefusedOrIgnoredAsAsked) {
  // With `Trailing::Ignore` reading stops after the first complete value, so a partial second
  // value or invalid bytes after it are never examined. With the default options only whitespace
  // may follow.
  const ReadOptions ignore{.trailing = Trailing::Ignore};
  EXPECT_EQ(error_of(R"({"name":"a"} {"name":)", ignore), "(accepted)");
  EXPECT_EQ(error_of("{\"name\":\"a\"}garbage\xFF", ignore), "(accepted)");
  EXPECT_EQ(error_of(" \r\n\t{\"name\":\"a\"} \r\n\t"), "(accepted)");
  // Ignoring what follows never excuses an incomplete value.
  EXPECT_EQ(error_of(R"({"name":"a")", ignore), "EOF while parsing an object at line 1 column 11");
}

TEST(JsonReaderTest, AnAliasIsTheSameMember) {
  // The alias alone fills `presets`.
  auto r = decode<Aliased>(R"({"salvos":["x"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->presets, std::vector<std::string>{"x"});
  for (const char* text : {R"({"presets":[],"salvos":[]})", R"({"salvos":[],"presets":[]})"}) {
    auto both = decode<Aliased>(text);
    ASSERT_FALSE(both) << text;
    EXPECT_EQ(both.error().message, "duplicate field `presets`");
  }
}

TEST(JsonReaderTest, MapsKeepTheLaterOfTwoEqualNames) {
  // Plain maps, unlike records, accept repeated keys, and the later value replaces the earlier
  // one.
  auto r = decode<std::map<std::string, int>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("a"), 3);
  EXPECT_EQ(r->at("b"), 2);
}

TEST(JsonReaderTest, PairsHoldExactlyTwoElements) {
  using Pair = std::pair<std::string, std::uint32_t>;
  // In `["a",1,2]` the third element is refused as trailing characters at column 8, where it
  // starts, rather than as a wrong length.
  EXPECT_TRUE(decode<Pair>(R"(["a", 1])"));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"(["a"])", "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {R"([])", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"({"a":1})", "invalid type: map, expected a tuple of size 2 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = decode<Pair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text_with_path(), c.error);
  }
}

TEST(JsonReaderTest, IntegersFitTheirWidthAndDoublesTakeAnyFiniteNumber) {
  // Each integer sits at the exact limit of its width and must decode without loss.
  auto ok = decode<Numbers>(
      R"({"u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808,"f64":-1.5e-3})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->u64, 18446744073709551615u);
  EXPECT_EQ(ok->i32, -2147483647 - 1);
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_DOUBLE_EQ(ok->f64, -1.5e-3);

  // An f64 takes an integer token, and an i64 takes its maximum.
  auto whole = decode<Numbers>(R"({"f64":12,"i64":9223372036854775807})");
  ASSERT_TRUE(whole);
  EXPECT_DOUBLE_EQ(whole->f64, 12.0);
  EXPECT_EQ(whole->i64, INT64_MAX);

  // `1e-400` underflows to 0.0 and is accepted, while `1e400` overflows and is refused in the
  // cases below.
  auto tiny = decode<Numbers>(R"({"f64":1e-400})");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->f64, 0.0);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"u64":18446744073709551616})", "u64: invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"i32":-2147483649})", "i32: invalid value: integer `-2147483649`, expected i32"},
      {R"({"i32":-85.0})", "i32: invalid type: floating point `-85.0`, expected i32"},
      {R"({"i64":9223372036854775808})", "i64: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":-9223372036854775809})", "i64: invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"f64":1e400})", "f64: invalid value: floating point `1e400`, expected f64"},
      {R"({"f64":"1"})", "f64: invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = decode<Numbers>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compares path and message only; positions are covered by the earlier table.
    EXPECT_EQ(r.error().path + ": " + r.error().message, c.error);
  }
}

// `depth` openers followed by as many closers, for example `nested_arrays(3)` is `[[[]]]`.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// With default options 127 levels are accepted and 128 are refused at column 128, the bracket that
// goes over. `max_depth` lowers the limit, so 4 levels fail under a limit of 3.
TEST(JsonReaderTest, ValuesThatAreReadNestAtMost127Deep) {
  auto ok = decode<Tree>(nested_arrays(127));
  ASSERT_TRUE(ok) << ok.error().text();

  auto deep = decode<Tree>(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadError::Kind::Syntax);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);

  // Far deeper than any stack would survive by recursion.
  auto very_deep = decode<Tree>(nested_arrays(1'000'000));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().message, "recursion limit exceeded");

  auto limited = decode<Tree>(nested_arrays(4), ReadOptions{.max_depth = 3});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "recursion limit exceeded");
}

TEST(JsonReaderTest, SkippedValuesMayNestDeeperButMustBeComplete) {
  // The skipped member nests a million levels yet is accepted, because the limit binds only values
  // that are decoded.
  const std::string deep = std::string(1'000'000, '[') + "{\"a\":1}" + std::string(1'000'000, ']');
  auto r = decode<Request>(R"({"ignored":)" + deep + R"(,"name":"a"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "a");

  // Skipping still needs the value to end, so running out of text inside it is refused.
  auto cut = decode<Request>(R"({"name":"a","ignored":)" + std::string(1'000'000, '['));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "EOF while parsing a list");

  // The `]` that arrives where the inner object needs `,` or `}` is refused, so skipping checks
  // that each closer matches its opener.
  auto mismatched = decode<Request>(R"({"name":"a","ignored":[[{"x":[1]]]]})");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "expected `,` or `}`");
}

}  // namespace
}  // namespace vantorelle::json
