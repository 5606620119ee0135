#pragma once
// A JSON text written straight into a string, member by member, with no
// document built on the way: the form every record is sent and saved in.
// Compact, or indented as nlohmann::json::dump(indent) indents, byte for
// byte, so either may read or compare what the other wrote. Strings must be
// well-formed UTF-8; the first string that is not fails the whole text.
//
// json_text(value) writes any value that has an Encoder: the standard types
// below, and every record and enumeration described by its table
// (json_record.hpp), each member in written order, an unset optional as
// null, a list in full.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_record.hpp"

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
  void number(std::int32_t value) { number(static_cast<std::int64_t>(value)); }
  // The shortest form that reads back the same, a whole number with ".0"
  // (12 as 12.0); null when not finite.
  void number(double value);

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

namespace vantorelle::json {

// How a value of type T is written: `static void encode(JsonWriter&, const
// T&)`. Provided here: std::string, bool, the integers, double, std::optional
// (null when unset), std::vector (an array), std::map (an object; keys that
// are not texts are named by their KeyText), std::pair (an array of two), and
// every described record and enumeration.
template <class T>
struct Encoder;

template <>
struct Encoder<std::string> {
  static void encode(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Encoder<bool> {
  static void encode(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Encoder<I> {
  static void encode(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.number(static_cast<std::int64_t>(v));
    } else {
      w.number(static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Encoder<double> {
  static void encode(JsonWriter& w, double v) { w.number(v); }
};

template <class T>
struct Encoder<std::optional<T>> {
  static void encode(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Encoder<T>::encode(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T, class A>
struct Encoder<std::vector<T, A>> {
  static void encode(JsonWriter& w, const std::vector<T, A>& items) {
    w.begin_array();
    for (const auto& item : items) Encoder<T>::encode(w, item);
    w.end_array();
  }
};

template <class K, class V, class C, class A>
struct Encoder<std::map<K, V, C, A>> {
  static void encode(JsonWriter& w, const std::map<K, V, C, A>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      if constexpr (std::is_same_v<K, std::string>) {
        w.key(key);
      } else {
        w.key(KeyText<K>::text(key));
      }
      Encoder<V>::encode(w, value);
    }
    w.end_object();
  }
};

template <class A, class B>
struct Encoder<std::pair<A, B>> {
  static void encode(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    Encoder<A>::encode(w, v.first);
    Encoder<B>::encode(w, v.second);
    w.end_array();
  }
};

template <Described T>
struct Encoder<T> {
  static void encode(JsonWriter& w, const T& v) {
    w.begin_object();
    for_each_field<T>([&](const auto& field) {
      using M = typename std::decay_t<decltype(field)>::Type;
      w.key(field.name);
      Encoder<M>::encode(w, v.*field.member);
    });
    w.end_object();
  }
};

template <DescribedEnum E>
struct Encoder<E> {
  static void encode(JsonWriter& w, E v) { w.string(variant_name(v)); }
};

}  // namespace vantorelle::json

namespace vantorelle {

// The text of a value, compact (indent < 0) or indented as nlohmann's dump
// indents it; fails with the reason when a string is not well-formed UTF-8.
template <class T>
Expected<std::string, std::string> json_text(const T& value, int indent = -1, std::size_t reserve = 0) {
  JsonWriter w(indent, reserve);
  json::Encoder<T>::encode(w, value);
  return std::move(w).finish();
}

}  // namespace vantorelle
