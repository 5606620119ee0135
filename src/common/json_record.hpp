#pragma once
// One description per record: the table of its members, from which the
// struct itself, the strict reader (json_reader.hpp), the writer
// (json_writer.hpp) and the dashboard's TypeScript types
// (json_typescript.hpp) all follow. A member added to a table is read,
// written and typed everywhere the record goes, and cannot be forgotten by
// one of them.
//
// A record's table is a macro of rows, one per member in written order:
//
//   X(member, type, reading, initial value...)
//
// `reading` says what a reader does when the member is absent: Required
// fails with "missing field `member`", Optional keeps the initial value.
// `Optional.or_named("other")` also accepts the member under a second name
// (giving both is a duplicate). The initial value, when given, is what a
// default-constructed record holds; a type holding a comma needs an alias.
//
//   #define VANTORELLE_ROUTE_REQUEST_MEMBERS(X)   (each row line ending in \)
//     X(station_id, std::string, Required)
//     X(slot, std::uint32_t, Required, 0)
//     X(source, FeedSource, Required)
//
//   struct RouteRequest {
//     VANTORELLE_ROUTE_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
//   };
//   VANTORELLE_DESCRIBE(RouteRequest, VANTORELLE_ROUTE_REQUEST_MEMBERS)
//
// VANTORELLE_DESCRIBE takes options of the record's reading after the table
// (designated initializers of RecordForm): `.name = "..."` for the name the
// reader's messages use in place of the type's, `.array_min = n` for the
// leading members an array form must hold.
//
// An enumeration without data is described the same way by the names of its
// variants, which are also its JSON strings:
//
//   #define VANTORELLE_LINK_STATUS_VARIANTS(X) X(Offline) X(Standby) X(Live)
//   enum class LinkStatus { VANTORELLE_LINK_STATUS_VARIANTS(VANTORELLE_DECLARE_VARIANT) };
//   VANTORELLE_DESCRIBE_ENUM(LinkStatus, VANTORELLE_LINK_STATUS_VARIANTS)

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <tuple>

namespace vantorelle::json {

// What a reader does when the member is absent.
struct Reading {
  bool required = false;
  // A second name the member is read under; empty for none.
  std::string_view alias{};

  constexpr Reading or_named(std::string_view other) const { return Reading{required, other}; }
};
inline constexpr Reading Required{true};
inline constexpr Reading Optional{false};

// One member: its JSON name and the struct field it is bound to.
template <class T, class M>
struct Field {
  using Type = M;
  std::string_view name;
  M T::*member;
  Reading reading;
};

// The reading options of a whole record.
struct RecordForm {
  // The name of the record in the reader's messages ("struct {name}"); the
  // type's own name when empty.
  std::string_view name{};
  // How many leading members an array form must hold; every member unless
  // set (and never fewer than reach the last required member).
  std::size_t array_min = std::numeric_limits<std::size_t>::max();
};

// The fields of a table, gathered one row at a time.
template <class... F>
struct Fields {
  std::tuple<F...> items;

  template <class G>
  constexpr Fields<F..., G> operator|(G row) const {
    return {std::tuple_cat(items, std::tuple<G>(row))};
  }
};

// Specialised by VANTORELLE_DESCRIBE: `type_name`, `form` and `fields`.
template <class T>
struct Describe;

template <class T>
concept Described = requires {
  Describe<T>::fields;
  Describe<T>::type_name;
};

// The name in the reader's messages.
template <Described T>
constexpr std::string_view record_name() {
  return Describe<T>::form.name.empty() ? Describe<T>::type_name : Describe<T>::form.name;
}

// Calls f(field) for each member, in written order.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Describe<T>::fields);
}

// Specialised by VANTORELLE_DESCRIBE_ENUM: `type_name`, `names`, `values`.
template <class E>
struct DescribeEnum;

template <class E>
concept DescribedEnum = requires {
  DescribeEnum<E>::names;
  DescribeEnum<E>::values;
};

// The variant's name, its JSON string.
template <DescribedEnum E>
constexpr std::string_view variant_name(E value) {
  const auto& values = DescribeEnum<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) return DescribeEnum<E>::names[i];
  }
  return {};
}

// How the key of a map whose keys are not texts is named in JSON: for K,
// `static std::string text(const K&)` and `static Expected<K, std::string>
// parse(std::string_view)` (the error is the reader's message).
template <class K>
struct KeyText;

}  // namespace vantorelle::json

#define VANTORELLE_DECLARE_MEMBER(member, type, reading, ...) type member{__VA_ARGS__};

#define VANTORELLE_DESCRIBE_ROW(member, type, reading, ...) \
  | ::vantorelle::json::Field<Self, type> { #member, &Self::member, ::vantorelle::json::reading }

#define VANTORELLE_DESCRIBE(T, MEMBERS, ...)                                                                \
  template <>                                                                                               \
  struct json::Describe<T> {                                                                                \
    using Self = T;                                                                                         \
    static constexpr std::string_view type_name = #T;                                                       \
    static constexpr ::vantorelle::json::RecordForm form{__VA_ARGS__};                                      \
    static constexpr auto fields = (::vantorelle::json::Fields<>{} MEMBERS(VANTORELLE_DESCRIBE_ROW)).items; \
  };

#define VANTORELLE_DECLARE_VARIANT(variant) variant,
#define VANTORELLE_VARIANT_NAME(variant) #variant,
#define VANTORELLE_VARIANT_VALUE(variant) Self::variant,

#define VANTORELLE_DESCRIBE_ENUM(E, VARIANTS)                                           \
  template <>                                                                           \
  struct json::DescribeEnum<E> {                                                        \
    using Self = E;                                                                     \
    static constexpr std::string_view type_name = #E;                                   \
    static constexpr std::array names{VARIANTS(VANTORELLE_VARIANT_NAME)};               \
    static constexpr std::array values{VARIANTS(VANTORELLE_VARIANT_VALUE)};             \
  };
