#pragma once
// A JSON text written straight into a string, member by member, with no
// document built on the way: the form large snapshots are sent and saved in.
// Compact, or indented as nlohmann::json::dump(indent) indents, byte for
// byte, so either may read or compare what the other wrote. Strings must be
// well-formed UTF-8; the first string that is not fails the whole text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vantorelle {

class JsonWriter {
 public:
  // indent < 0: compact; else that many spaces per level, one member or
  // element per line.
  explicit JsonWriter(int indent = -1, std::size_t reserve = 0);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the object being written.
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(std::uint32_t value) { number(static_cast<std::uint64_t>(value)); }
  void number(std::uint16_t value) { number(static_cast<std::uint64_t>(value)); }

  // The text, or the reason it could not be written ("invalid UTF-8 byte at
  // index 3: 0xFF"). Call once, after every opened object and array is
  // closed.
  Expected<std::string, std::string> finish() &&;

 private:
  void before_value();
  void newline(std::size_t depth);
  void close(char bracket);
  void write_string(std::string_view text);

  std::string out_;
  std::string error_;
  int indent_;
  // Members or elements written so far at each open level.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

}  // namespace vantorelle
