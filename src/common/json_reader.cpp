/*
 * Reads JSON text through a pull-style Reader: the caller asks for the value it expects (a bool,
 * string, number, object members, array elements), and each request peeks at the next token,
 * checks its kind and scans it in place. Every failure goes through fail_at, which turns the byte
 * offset into a line and column, attaches the member/element path kept by PathScope, and throws
 * detail::Failure. Containers push a Frame holding the closing character and whether an entry has
 * been read yet, and depth_ is bounded by max_depth on every open. RecordShape and
 * decode_unit_variant build record and enumeration decoding on these calls, and a record may
 * arrive as an object or as a positional array.
 */
#include "common/json_reader.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace vantorelle::json {

namespace {

// Only the four JSON whitespace characters; a form feed is not skipped, so peek reports "expected
// value" on it.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as one to four UTF-8 bytes, e.g. U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 =
// A9. Its only caller passes values from scan_escape, where lone surrogates are already rejected.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// strtod follows the process locale's decimal point; JSON never does.
locale_t c_locale() {
  // Created once on first use and shared by every later call.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Messages stay on one line whatever the text holds.
std::string quote_for_message(std::string_view text) {
  static const char* const digits = "0123456789abcdef";
  auto append_hex = [&](std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    if (value >= 0x10) out.push_back(digits[(value >> 4) & 0xF]);
    out.push_back(digits[value & 0xF]);
    out.push_back('}');
  };
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::size_t length = utf8_sequence_length(text, pos);
    // A zero length is taken as a byte that starts no valid sequence, so it is shown as "\x{..}"
    // and the walk moves on by one byte.
    if (length == 0) {
      append_hex(out, "\\x{", c);
      ++pos;
      continue;
    }
    if (length > 1) {
      // U+0080 to U+009F (C1 controls) are the two-byte forms C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(text[pos + 1]);
      if (c == 0xC2 && second < 0xA0) {
        append_hex(out, "\\u{", second);
      } else {
        out.append(text.substr(pos, length));
      }
      pos += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex(out, "\\u{", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out += '"';
  return out;
}

// ---- ReadError ----

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::text_with_path() const { return path.empty() ? text() : path + ": " + text(); }

// e.g. name "x" with variants a and b gives "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant_message(std::string_view name, const std::vector<std::string>& variants) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + variants[i] + "`";
  }
  return out;
}

// ---- Reader: positions, paths, failures ----

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

// Pops the segment its member() or element() pushed; scopes nest, so they end in reverse order of
// creation.
Reader::PathScope::~PathScope() { reader_->path_.pop_back(); }

Reader::PathScope Reader::member(std::string_view name) {
  path_.push_back(Segment{std::string(name), 0, false});
  return PathScope(this);
}

Reader::PathScope Reader::element(std::size_t index) {
  path_.push_back(Segment{{}, index, true});
  return PathScope(this);
}

// Index segments attach directly and names are joined with dots, e.g. member "items", element 2,
// member "name" gives "items[2].name", and a leading element gives "[0].x".
std::string Reader::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += ".";
      out += seg.name;
    }
  }
  return out;
}

// Callers usually step past the offending character first, so the column points at it: for the
// text "x", pos_ becomes 1 and the column is 1.
void Reader::fail(std::string message, ReadError::Kind kind) { fail_at(pos_, std::move(message), kind); }

// name_end_ is set by next_member just after the key's closing quote, so duplicate and
// unknown-name errors point at the key rather than at its value.
void Reader::fail_at_member_name(std::string message) {
  fail_at(name_end_, std::move(message), ReadError::Kind::Data);
}

void Reader::fail_at(std::size_t pos, std::string message, ReadError::Kind kind) {
  // The position is the count of characters read on the current line, so
  // continuation bytes of multi-byte characters don't count.
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  // The path is taken here, before unwinding runs the PathScope destructors that would empty it.
  throw detail::Failure{ReadError{kind, std::move(message), path_text(), line, column}};
}

// Consumes the value it found (a whole scalar, or only the opening bracket of a container) so the
// position lies just past it; scanning a malformed scalar such as "nul" throws its own syntax
// error first.
void Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::Null:
      expect_literal("null");
      found = "null";
      break;
    case Token::Bool:
      found = scan_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Token::Number: {
      const Number n = scan_number();
      found = std::string(n.integer ? "integer `" : "floating point `") + std::string(n.text) + "`";
      break;
    }
    case Token::String: {
      std::string s;
      scan_string(&s);
      found = "string " + quote_for_message(s);
      break;
    }
    case Token::Object:
      ++pos_;
      found = "map";
      break;
    case Token::Array:
      ++pos_;
      found = "sequence";
      break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- Reader: tokens ----

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies by the first character only and consumes nothing except on error; a number starting
// with '+' or '.' is rejected here.
Token Reader::peek() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Token::Number;
    default: ++pos_; fail_syntax("expected value");
  }
}

// Each character read advances pos_, so a mismatch in "nulx" is reported just after the 'x'.
void Reader::expect_literal(std::string_view literal) {
  for (const char c : literal) {
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (text_[pos_++] != c) fail_syntax("expected ident");
  }
}

// Relies on peek having returned Token::Bool, so pos_ is on 't' or 'f'.
bool Reader::scan_bool() {
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

// With a null out the string is checked but not kept, as skip_value does. Escapes are decoded, and
// raw bytes of 0x80 and above must form valid UTF-8 and are copied whole.
void Reader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    // Copy plain runs in one step; stop at anything that needs a look.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out && pos_ > run) out->append(text_.substr(run, pos_ - run));
    if (at_end()) fail_syntax("EOF while parsing a string");

    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      ++pos_;
      scan_escape(out);
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A non-ASCII byte that starts no valid UTF-8 sequence ends the parse.
    const std::size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) {
      ++pos_;
      fail_syntax("invalid unicode code point");
    }
    if (out) out->append(text_.substr(pos_, len));
    pos_ += len;
  }
}

// Reads exactly four hex digits, most significant first, e.g. "00e9" gives 233.
unsigned Reader::scan_hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail_syntax("EOF while parsing a string");
    const int h = ascii_hex_value(text_[pos_++]);
    if (h < 0) fail_syntax("invalid escape");
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

void Reader::scan_escape(std::string* out) {
  if (at_end()) fail_syntax("EOF while parsing a string");
  const char e = text_[pos_++];
  char plain = 0;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned cp = scan_hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax("lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          fail_syntax("lone leading surrogate in hex escape");
        }
        pos_ += 2;
        const unsigned low = scan_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      return;
    }
    default: fail_syntax("invalid escape");
  }
  if (out) out->push_back(plain);
}

// Accepts an optional minus, an integer part without leading zeros, then an optional fraction and
// exponent. n.text views the input including the sign, and a '.' or exponent clears integer, so
// "1e2" is not an integer.
Number Reader::scan_number() {
  const std::size_t start = pos_;
  Number n;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  const auto digits = [&] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  const auto need_digit = [&] {
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      fail_syntax("invalid number");
    }
  };

  need_digit();
  // "0" alone is accepted; "01" fails at the second digit.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      fail_syntax("invalid number");
    }
  } else {
    digits();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    n.integer = false;
    ++pos_;
    need_digit();
    digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    need_digit();
    digits();
  }
  n.text = text_.substr(start, pos_ - start);
  return n;
}

// ---- Reader: values ----

void Reader::read_null() {
  if (peek() != Token::Null) fail_invalid_type("null");
  expect_literal("null");
}

bool Reader::read_bool(std::string_view expected) {
  if (peek() != Token::Bool) fail_invalid_type(expected);
  return scan_bool();
}

std::string Reader::read_string(std::string_view expected) {
  if (peek() != Token::String) fail_invalid_type(expected);
  std::string s;
  scan_string(&s);
  return s;
}

Number Reader::read_number(std::string_view expected) {
  if (peek() != Token::Number) fail_invalid_type(expected);
  return scan_number();
}

// Checks v*10+d <= max before multiplying, by v <= (max-d)/10 in integer division. For max 255 and
// v 25: d 5 gives 250/10 = 25, accepted as 255, while d 6 gives 249/10 = 24 and fails. Any
// negative number, "-0" included, is out of range.
std::uint64_t Reader::check_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
  const auto out_of_range = [&] {
    fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  };
  if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  if (n.negative) out_of_range();
  std::uint64_t v = 0;
  for (const char c : n.text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) out_of_range();
    v = v * 10 + d;
  }
  return v;
}

std::int64_t Reader::check_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  // The magnitude may reach |min|, one more than max.
  const std::uint64_t limit =
      n.negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t v = 0;
  for (const char c : n.text.substr(n.negative ? 1 : 0)) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
    }
    v = v * 10 + d;
  }
  if (!n.negative) return static_cast<std::int64_t>(v);
  // Negates v-1 and then subtracts one, so a magnitude of 2^63 maps to the smallest int64 without
  // overflow; "-0" gives 0.
  return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
}

double Reader::read_double(std::string_view expected) {
  const Number n = read_number(expected);
  const std::string text(n.text);
  // The C locale keeps '.' as the decimal point; scan_number has already checked the grammar, so
  // the whole text converts.
  const double v = strtod_l(text.c_str(), nullptr, c_locale());
  // Too small a number becomes zero; too large a one has no double.
  if (std::isinf(v)) {
    fail("invalid value: floating point `" + text + "`, expected " + std::string(expected));
  }
  return v;
}

// ---- Reader: containers ----

void Reader::open(char close) {
  // Both reading and skipping open containers here, so the depth bound holds for skipped values
  // too.
  if (depth_ >= options_.max_depth) fail_syntax("recursion limit exceeded");
  ++depth_;
  frames_.push_back(Frame{close, true});
}

void Reader::close_frame() {
  --depth_;
  frames_.pop_back();
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != Token::Object) fail_invalid_type(expected);
  ++pos_;
  open('}');
}

// After begin_object, call until it returns false, which happens once '}' is consumed and the
// frame popped. A true return leaves name filled and pos_ past the ':', and the caller must then
// read or skip the value before calling again. frame.first decides whether a comma is required
// first, so {"a":1,} fails as a trailing comma.
bool Reader::next_member(std::string& name) {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    close_frame();
    return false;
  }
  Frame& frame = frames_.back();
  if (!frame.first) {
    ++pos_;
    if (c != ',') fail_syntax("expected `,` or `}`");
    skip_ws();
    if (at_end()) fail_syntax("EOF while parsing a value");
    c = text_[pos_];
    if (c == '}') {
      ++pos_;
      fail_syntax("trailing comma");
    }
  }
  frame.first = false;
  if (c != '"') {
    ++pos_;
    fail_syntax("key must be a string");
  }
  name.clear();
  scan_string(&name);
  name_end_ = pos_;
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing an object");
  if (text_[pos_++] != ':') fail_syntax("expected `:`");
  return true;
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Token::Array) fail_invalid_type(expected);
  ++pos_;
  open(']');
}

bool Reader::next_element() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    close_frame();
    return false;
  }
  Frame& frame = frames_.back();
  if (!frame.first) {
    ++pos_;
    if (c != ',') fail_syntax("expected `,` or `]`");
    skip_ws();
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (text_[pos_] == ']') {
      ++pos_;
      fail_syntax("trailing comma");
    }
  }
  frame.first = false;
  return true;
}

// Used once a fixed count of elements has been read: only ']' may follow, and an extra element
// fails as trailing characters.
void Reader::end_array() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a list");
  const char c = text_[pos_++];
  if (c == ']') {
    close_frame();
    return;
  }
  if (c != ',') fail_syntax("expected `,` or `]`");
  skip_ws();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
    fail_syntax("trailing comma");
  }
  if (!at_end()) ++pos_;
  fail_syntax("trailing characters");
}

// Skipping keeps its own stack of open containers instead of recursing, so
// a skipped value may nest as deep as the text allows.
void Reader::skip_start() {
  // Scalars are consumed whole; containers are only opened, leaving their contents to the loop in
  // skip_value.
  switch (peek()) {
    case Token::Null: expect_literal("null"); break;
    case Token::Bool: scan_bool(); break;
    case Token::Number: scan_number(); break;
    case Token::String: scan_string(nullptr); break;
    case Token::Object:
      ++pos_;
      open('}');
      break;
    case Token::Array:
      ++pos_;
      open(']');
      break;
  }
}

void Reader::skip_value() {
  // The loop stops once the frame count returns to base, that is when the container this call
  // opened is closed, leaving outer frames untouched; scratch_ takes the discarded member names.
  const std::size_t base = frames_.size();
  skip_start();
  while (frames_.size() > base) {
    const bool more = frames_.back().close == '}' ? next_member(scratch_) : next_element();
    if (more) skip_start();
  }
}

void Reader::finish() {
  // With Trailing::Ignore, anything after the value stays unread.
  if (options_.trailing == Trailing::Ignore) return;
  skip_ws();
  if (!at_end()) {
    ++pos_;
    fail_syntax("trailing characters");
  }
}

// ---- Records and enumerations ----

namespace detail {

void RecordShape::alias(std::string name) {
  // Attaches the alias to the most recently added member; an alias given before any member is
  // dropped.
  if (!members_.empty()) aliases_.emplace_back(std::move(name), members_.size() - 1);
}

// Names of members are searched before aliases, so a name matching both picks the member;
// members_.size() means no match.
std::size_t RecordShape::find(std::string_view name) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == name) return i;
  }
  for (const auto& [alias, index] : aliases_) {
    if (alias == name) return index;
  }
  return members_.size();
}

// A record is accepted as an object of named members or as an array of members in declaration
// order.
void RecordShape::decode(Reader& r, void* out) const {
  switch (r.peek()) {
    case Token::Object: decode_object(r, out); return;
    case Token::Array: decode_array(r, out); return;
    default: r.fail_invalid_type("struct " + name_);
  }
}

void RecordShape::decode_object(Reader& r, void* out) const {
  r.begin_object("struct " + name_);
  std::vector<bool> seen(members_.size(), false);
  std::string name;
  while (r.next_member(name)) {
    const std::size_t i = find(name);
    if (i == members_.size()) {
      r.skip_value();
      continue;
    }
    // Duplicates are tracked by member index, so a member given once by name and once by alias
    // counts as a duplicate.
    if (seen[i]) r.fail_at_member_name("duplicate field `" + members_[i].name + "`");
    seen[i] = true;
    // The path shows the key as written, which may be an alias.
    auto scope = r.member(name);
    members_[i].decode(r, out);
  }
  // Required members are checked only after the closing '}', so this error is placed after the
  // object.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].required && !seen[i]) r.fail("missing field `" + members_[i].name + "`");
  }
}

void RecordShape::decode_array(Reader& r, void* out) const {
  // At least array_min_ elements (all members when unset), raised to cover the last required
  // member: with 3 members, array_min_ 1 and member 2 required, 3 are needed.
  std::size_t needed = array_min_.value_or(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].required && needed < i + 1) needed = i + 1;
  }
  const std::size_t n = members_.size();
  r.begin_array("struct " + name_);
  for (std::size_t i = 0; i < n; ++i) {
    // A short array has already had its ']' consumed and its frame closed by next_element, so
    // returning early leaves the reader consistent.
    if (!r.next_element()) {
      if (i < needed) {
        r.fail("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " + std::to_string(n) +
               (n == 1 ? " element" : " elements"));
      }
      return;
    }
    auto scope = r.element(i);
    members_[i].decode(r, out);
  }
  // All members were read, so the array must close here.
  r.end_array();
}

// Returns the variant's index; accepts "Name" or a single-key object {"Name": null}.
std::size_t decode_unit_variant(Reader& r, std::string_view enum_name, const std::vector<std::string>& variants) {
  const auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return variants.size();
  };
  switch (r.peek()) {
    case Token::String: {
      const std::string name = r.read_string();
      const std::size_t i = index_of(name);
      if (i == variants.size()) r.fail(unknown_variant_message(name, variants));
      return i;
    }
    case Token::Object: {
      r.begin_object("enum");
      std::string name;
      if (!r.next_member(name)) r.fail("expected a map with a single key");
      const std::size_t i = index_of(name);
      if (i == variants.size()) r.fail_at_member_name(unknown_variant_message(name, variants));
      {
        auto scope = r.member(name);
        // Checked here so a non-null value is reported against "unit variant" rather than "null".
        if (r.peek() != Token::Null) r.fail_invalid_type("unit variant");
        r.read_null();
      }
      // A second key makes the object invalid as an enum value.
      if (r.next_member(name)) r.fail_at_member_name("expected a map with a single key");
      return i;
    }
    default: r.fail_invalid_type("enum " + std::string(enum_name));
  }
}

}  // namespace detail

}  // namespace vantorelle::json
