#pragma once
// The one strict JSON reader of the gateway. The configuration file, request
// bodies, cloud replies and manifests are all read through it, so they all
// follow the same rules:
//
//  - member names match exactly; members a record does not know are skipped,
//    but their values must still be well-formed JSON;
//  - a known member given twice fails ("duplicate field `x`"), a missing
//    required one fails ("missing field `x`", the first in declared order);
//  - null stands only for an optional value; integers must be written without
//    fraction or exponent and fit their width, else "invalid type: ..." or
//    "invalid value: ..."; an enumeration name that is no variant gives
//    "unknown variant `x`, expected one of `A`, `B`";
//  - strings must be well-formed UTF-8, escapes included;
//  - objects and arrays nest at most `max_depth` deep, skipped values
//    included (those are walked without recursion);
//  - every error knows where the reader stopped (line and column) and which
//    member it was reading.
//
// A record described by its table (json_record.hpp) is read by that table
// wherever it occurs; `Record<T>` is the reading engine such a table is
// turned into. Records are also accepted in positional form: a JSON array
// holding the members' values in declared order.
//
// Usage:
//
//   auto request = json::decode<RouteRequest>(body, {.trailing = json::Trailing::Ignore});
//   if (!request) answer(request.error().kind, request.error().text_with_path());

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_record.hpp"

namespace vantorelle::json {

// Why a document was refused.
struct ReadError {
  // Syntax: the text is not (complete, acceptable) JSON, or nests too deep.
  // Data: well-formed JSON that does not fit the record.
  enum class Kind { Syntax, Data };

  Kind kind = Kind::Data;
  // The bare message, e.g. "missing field `host`".
  std::string message;
  // The member path of the value being read, e.g. "source.RemoteSite.site_id"
  // or "stations[2].host"; empty for the document as a whole.
  std::string path;
  // Where the reader stopped: 1-based line, and the number of characters
  // read on that line (0 when none was).
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
  // "{path}: {text()}", or text() alone when the path is empty.
  std::string text_with_path() const;

  bool operator==(const ReadError&) const = default;
};

// What may follow the document's value.
enum class Trailing {
  Refuse,  // white space only ("trailing characters" otherwise)
  Ignore,  // anything; it is not examined
};

struct ReadOptions {
  Trailing trailing = Trailing::Refuse;
  // Objects and arrays that are read may nest this deep; one more level
  // fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
};

// The kind of the next value.
enum class Token { Null, Bool, Number, String, Object, Array };

// A number as written in the text.
struct Number {
  std::string_view text;
  bool negative = false;
  bool integer = true;  // no fraction and no exponent
};

namespace detail {
struct Failure {
  ReadError error;
};
}  // namespace detail

// A cursor over one JSON text. Decoders pull values from it; every failure
// throws out of the decoder and ends the read (see decode()).
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, after white space. Fails at the end of the
  // text or on a byte that starts no JSON value.
  Token peek();

  // Each of these reads the next value, failing with "invalid type: {found},
  // expected {expected}" when it is of another kind.
  void read_null();
  bool read_bool(std::string_view expected = "a boolean");
  std::string read_string(std::string_view expected = "a string");
  Number read_number(std::string_view expected);
  // An integer of I's range, written without fraction or exponent (and
  // without minus sign for unsigned types).
  template <std::integral I>
  I read_integer(std::string_view expected);
  // Any number within the range of a double.
  double read_double(std::string_view expected = "f64");

  // Objects: begin_object() enters the next value (failing unless it is an
  // object), then next_member() gives each member name in turn and returns
  // false once the object is closed. After each name, the caller reads or
  // skips exactly one value.
  void begin_object(std::string_view expected);
  bool next_member(std::string& name);

  // Arrays: begin_array(), then next_element() before each element; false
  // once the array is closed. A fixed-size form reads its elements and then
  // calls end_array(), which refuses further elements.
  void begin_array(std::string_view expected);
  bool next_element();
  void end_array();

  // Reads and discards the next value, whatever it is (it must be valid).
  void skip_value();

  // Ends the document according to the options.
  void finish();

  // Failures. The message is the bare text; the reader adds the path and
  // the position. fail_at_member_name() reports at the member name most
  // recently read (for errors about the name rather than the value).
  [[noreturn]] void fail(std::string message, ReadError::Kind kind = ReadError::Kind::Data);
  [[noreturn]] void fail_at_member_name(std::string message);
  // Reads the next value to describe it, then fails with
  // "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // While one of these lives, errors carry its segment in their path.
  class PathScope {
   public:
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
    ~PathScope();

   private:
    friend class Reader;
    explicit PathScope(Reader* r) : reader_(r) {}
    Reader* reader_;
  };
  [[nodiscard]] PathScope member(std::string_view name);
  [[nodiscard]] PathScope element(std::size_t index);

 private:
  struct Frame {
    char close;  // '}' or ']'
    bool first;  // nothing read inside yet
  };
  struct Segment {
    std::string name;
    std::size_t index = 0;
    bool is_index = false;
  };

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  void open(char close);
  void close_frame();
  void expect_literal(std::string_view literal);
  bool scan_bool();
  void scan_string(std::string* out);
  void scan_escape(std::string* out);
  unsigned scan_hex4();
  Number scan_number();
  void skip_start();
  std::uint64_t check_unsigned(const Number& n, std::uint64_t max, std::string_view expected);
  std::int64_t check_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected);
  [[noreturn]] void fail_syntax(std::string message) { fail(std::move(message), ReadError::Kind::Syntax); }
  [[noreturn]] void fail_at(std::size_t pos, std::string message, ReadError::Kind kind);
  std::string path_text() const;

  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t name_end_ = 0;  // just past the member name most recently read
  std::vector<Frame> frames_;
  std::vector<Segment> path_;
  std::string scratch_;
};

template <std::integral I>
I Reader::read_integer(std::string_view expected) {
  const Number n = read_number(expected);
  if constexpr (std::is_same_v<I, bool>) {
    static_assert(!std::is_same_v<I, bool>, "read booleans with read_bool");
  } else if constexpr (std::is_unsigned_v<I>) {
    return static_cast<I>(check_unsigned(n, std::numeric_limits<I>::max(), expected));
  } else {
    return static_cast<I>(check_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected));
  }
}

// How a value of type T is read. Specialise it for every type a document
// holds: `static void decode(Reader&, T&)`. Provided here: std::string,
// bool, the fixed-width integers, double, std::optional (null is unset),
// std::vector (an array), std::map with text keys (an object; a name given
// twice keeps the later value) and std::pair (an array of exactly two).
template <class T>
struct Decoder;

// Reads a whole document as T. Never gives a partly read value.
template <class T, class F>
Expected<T, ReadError> decode_with(std::string_view text, const ReadOptions& options, F&& read_root) {
  Reader reader(text, options);
  try {
    T value{};
    read_root(reader, value);
    reader.finish();
    return value;
  } catch (const detail::Failure& failure) {
    return unexpected(failure.error);
  }
}

template <class T>
Expected<T, ReadError> decode(std::string_view text, const ReadOptions& options = {}) {
  return decode_with<T>(text, options, [](Reader& r, T& v) { Decoder<T>::decode(r, v); });
}

// A text as messages and log lines show it, always on one line: in double
// quotes, '"' and '\\' escaped by a backslash, \n \r \t as such, other
// control characters (C0, DEL and C1) as \u{hex}, and bytes that are not
// well-formed UTF-8 as \x{hex}.
std::string quote_for_message(std::string_view text);

// "unknown variant `{name}`, expected one of `A`, `B`, ..."
std::string unknown_variant_message(std::string_view name, const std::vector<std::string>& variants);

namespace detail {

struct MemberSlot {
  std::string name;
  bool required = false;
  std::function<void(Reader&, void*)> decode;
};

// The type-independent part of Record<T>.
class RecordShape {
 public:
  explicit RecordShape(std::string name) : name_(std::move(name)) {}
  void add(MemberSlot slot) { members_.push_back(std::move(slot)); }
  void alias(std::string name);
  void array_min(std::size_t n) { array_min_ = n; }
  void decode(Reader& r, void* out) const;

 private:
  std::size_t find(std::string_view name) const;
  void decode_object(Reader& r, void* out) const;
  void decode_array(Reader& r, void* out) const;

  std::string name_;
  std::vector<MemberSlot> members_;
  std::vector<std::pair<std::string, std::size_t>> aliases_;
  std::optional<std::size_t> array_min_;
};

// The variant index of the next value: a JSON string naming the variant, or
// an object whose single member is that name with the value null.
std::size_t decode_unit_variant(Reader& r, std::string_view enum_name, const std::vector<std::string>& variants);

}  // namespace detail

// The description of a record: its members in declared order, each bound to
// a field of T. Read from an object (members in any order) or from an array
// (the members' values in declared order).
template <class T>
class Record {
 public:
  // `name` forms the texts of errors about the record as a whole:
  // "struct {name}" and "struct {name} with {n} elements".
  explicit Record(std::string name) : shape_(std::move(name)) {}

  // A member that must be present. Its value is read with Decoder<M>, or
  // with `read(Reader&, M&)` when given.
  template <class M>
  Record& required(std::string name, M T::*field) {
    return bind<M>(std::move(name), true, field, &Decoder<M>::decode);
  }
  template <class M, class F>
  Record& required(std::string name, M T::*field, F read) {
    return bind<M>(std::move(name), true, field, std::move(read));
  }

  // A member that may be absent: the field then keeps the value it had in
  // a default-constructed T. Null is accepted only where M accepts it
  // (std::optional).
  template <class M>
  Record& optional(std::string name, M T::*field) {
    return bind<M>(std::move(name), false, field, &Decoder<M>::decode);
  }
  template <class M, class F>
  Record& optional(std::string name, M T::*field, F read) {
    return bind<M>(std::move(name), false, field, std::move(read));
  }

  // Another name for the member declared last; giving both is a duplicate
  // of that member.
  Record& alias(std::string name) {
    shape_.alias(std::move(name));
    return *this;
  }

  // How many leading members the array form must hold; the ones after may
  // be left off and keep their defaults. Without it every member is needed.
  // Never less than what covers the last required member.
  Record& array_min(std::size_t n) {
    shape_.array_min(n);
    return *this;
  }

  void decode(Reader& r, T& out) const { shape_.decode(r, &out); }

 private:
  template <class M, class F>
  Record& bind(std::string name, bool required, M T::*field, F read) {
    shape_.add({std::move(name), required, [field, read = std::move(read)](Reader& r, void* out) {
                  read(r, static_cast<T*>(out)->*field);
                }});
    return *this;
  }

  detail::RecordShape shape_;
};

// The description of an enumeration without data: each variant as the JSON
// string of its name (or an object whose single member is that name, null).
template <class E>
class Enum {
 public:
  Enum(std::string name, std::initializer_list<std::pair<const char*, E>> variants) : name_(std::move(name)) {
    for (const auto& [text, value] : variants) {
      names_.emplace_back(text);
      values_.push_back(value);
    }
  }
  Enum(std::string name, std::vector<std::string> names, std::vector<E> values)
      : name_(std::move(name)), names_(std::move(names)), values_(std::move(values)) {}
  void decode(Reader& r, E& out) const { out = values_[detail::decode_unit_variant(r, name_, names_)]; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string name_;
  std::vector<std::string> names_;
  std::vector<E> values_;
};

// ---- Decoders of the standard types ----

template <>
struct Decoder<std::string> {
  static void decode(Reader& r, std::string& v) { v = r.read_string("a string"); }
};

template <>
struct Decoder<bool> {
  static void decode(Reader& r, bool& v) { v = r.read_bool("a boolean"); }
};

#define VANTORELLE_JSON_INTEGER(type, text)                                  \
  template <>                                                                \
  struct Decoder<type> {                                                     \
    static void decode(Reader& r, type& v) { v = r.read_integer<type>(text); } \
  };
VANTORELLE_JSON_INTEGER(std::uint8_t, "u8")
VANTORELLE_JSON_INTEGER(std::uint16_t, "u16")
VANTORELLE_JSON_INTEGER(std::uint32_t, "u32")
VANTORELLE_JSON_INTEGER(std::uint64_t, "u64")
VANTORELLE_JSON_INTEGER(std::int32_t, "i32")
VANTORELLE_JSON_INTEGER(std::int64_t, "i64")
#undef VANTORELLE_JSON_INTEGER

template <>
struct Decoder<double> {
  static void decode(Reader& r, double& v) { v = r.read_double("f64"); }
};

template <class T>
struct Decoder<std::optional<T>> {
  static void decode(Reader& r, std::optional<T>& v) {
    if (r.peek() == Token::Null) {
      r.read_null();
      v.reset();
      return;
    }
    T value{};
    Decoder<T>::decode(r, value);
    v = std::move(value);
  }
};

template <class T, class A>
struct Decoder<std::vector<T, A>> {
  static void decode(Reader& r, std::vector<T, A>& v) {
    r.begin_array("a sequence");
    v.clear();
    for (std::size_t i = 0; r.next_element(); ++i) {
      auto scope = r.element(i);
      T value{};
      Decoder<T>::decode(r, value);
      v.push_back(std::move(value));
    }
  }
};

template <class V, class C, class A>
struct Decoder<std::map<std::string, V, C, A>> {
  static void decode(Reader& r, std::map<std::string, V, C, A>& v) {
    r.begin_object("a map");
    v.clear();
    std::string name;
    while (r.next_member(name)) {
      auto scope = r.member(name);
      V value{};
      Decoder<V>::decode(r, value);
      v.insert_or_assign(name, std::move(value));
    }
  }
};

template <class A, class B>
struct Decoder<std::pair<A, B>> {
  static void decode(Reader& r, std::pair<A, B>& v) {
    r.begin_array("a tuple of size 2");
    if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
    {
      auto scope = r.element(0);
      Decoder<A>::decode(r, v.first);
    }
    if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
    {
      auto scope = r.element(1);
      Decoder<B>::decode(r, v.second);
    }
    r.end_array();
  }
};

// ---- Decoders of described records, enumerations and keyed maps ----

template <Described T>
struct Decoder<T> {
  static void decode(Reader& r, T& v) {
    static const Record<T> record = make();
    record.decode(r, v);
  }

 private:
  static Record<T> make() {
    Record<T> record{std::string(record_name<T>())};
    for_each_field<T>([&record](const auto& field) {
      const std::string name(field.name);
      if (field.reading.required) {
        record.required(name, field.member);
      } else {
        record.optional(name, field.member);
      }
      if (!field.reading.alias.empty()) record.alias(std::string(field.reading.alias));
    });
    if (Describe<T>::form.array_min != RecordForm{}.array_min) record.array_min(Describe<T>::form.array_min);
    return record;
  }
};

template <DescribedEnum E>
struct Decoder<E> {
  static void decode(Reader& r, E& v) {
    static const Enum<E> e = [] {
      std::vector<std::string> names(DescribeEnum<E>::names.begin(), DescribeEnum<E>::names.end());
      std::vector<E> values(DescribeEnum<E>::values.begin(), DescribeEnum<E>::values.end());
      return Enum<E>(std::string(DescribeEnum<E>::type_name), std::move(names), std::move(values));
    }();
    e.decode(r, v);
  }
};

// A map whose keys have a text form of their own: a key that does not read
// back fails at its name; a key given twice keeps the later value.
template <class K, class V, class C, class A>
  requires requires(std::string_view text) { KeyText<K>::parse(text); }
struct Decoder<std::map<K, V, C, A>> {
  static void decode(Reader& r, std::map<K, V, C, A>& v) {
    r.begin_object("a map");
    v.clear();
    std::string name;
    while (r.next_member(name)) {
      auto key = KeyText<K>::parse(name);
      if (!key) r.fail_at_member_name(key.error());
      auto scope = r.member(name);
      V value{};
      Decoder<V>::decode(r, value);
      v.insert_or_assign(std::move(*key), std::move(value));
    }
  }
};

}  // namespace vantorelle::json
