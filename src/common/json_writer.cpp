/*
 * Builds JSON text directly in out_, one call per bracket, key or value. counts_ is a stack of how
 * many members each open container has received, which before_value uses to place commas and
 * indentation. key sets after_key_ so its value is not separated again. The first malformed UTF-8
 * byte is kept in error_, which finish returns instead of the text.
 */
#include "common/json_writer.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantorelle {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

JsonWriter::JsonWriter(int indent, std::size_t reserve) : indent_(indent) { out_.reserve(reserve); }

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// A value right after its key stays on the key's line with no comma, and a top-level value gets
// neither. Otherwise, take the third element of an array at depth 1 with indent 2: its count 2 is
// above 0, so it gets a comma, then a newline and 2 spaces.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_ >= 0) newline(counts_.size());
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void JsonWriter::end_object() { close('}'); }

// An empty container closes on the same line, giving {} or [], as nlohmann's dump does.
void JsonWriter::close(char bracket) {
  const std::size_t members = counts_.back();
  counts_.pop_back();
  if (members > 0 && indent_ >= 0) newline(counts_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_.push_back(':');
  if (indent_ >= 0) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  write_string(text);
}

// Bytes that need no escape stay in the input and are copied later as one run from run to i. A
// malformed UTF-8 byte is still copied, but it is recorded once, so finish fails.
void JsonWriter::write_string(std::string_view text) {
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        if (error_.empty()) {
          error_ = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x";
          error_.push_back(kHexUpper[c >> 4]);
          error_.push_back(kHexUpper[c & 0xF]);
        }
        ++i;
        continue;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out_.append(text.substr(run, i - run));
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out_.append(text.substr(run));
  out_.push_back('"');
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  // 24 bytes hold the longest form: 20 digits for UINT64_MAX, or a sign and 19 digits for
  // INT64_MIN.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::number(double value) {
  before_value();
  // nlohmann's own form of a double, so the two writers keep agreeing.
  out_.append(nlohmann::json(value).dump());
}

Expected<std::string, std::string> JsonWriter::finish() && {
  if (!error_.empty()) return unexpected(std::move(error_));
  return std::move(out_);
}

}  // namespace vantorelle
