#pragma once
// The TypeScript form of described records and enumerations
// (json_record.hpp), for the dashboard: one `export interface` per record
// and one `export type` per enumeration, written from the same tables that
// read and write them, so the dashboard's type check fails wherever its view
// of a record and the gateway's part.
//
// A record has two forms. Written: what the gateway sends, every member
// present, an unset optional one as null. Accepted: what a reader takes, a
// member that is not required may be left out (and an optional one may be
// null).
//
//   json::TypeScriptModule ts;
//   ts.define<MatrixState>();                               // and all it holds
//   ts.define<RouteRequest>(json::TsForm::Accepted);
//   std::string text = ts.text();

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_record.hpp"

namespace vantorelle::json {

enum class TsForm { Written, Accepted };

class TypeScriptModule;

// The TypeScript type of T: `static std::string type(TypeScriptModule&)`,
// defining in the module whatever the type names. Provided here for the
// standard types and every described record and enumeration.
template <class T>
struct TypeScript;

class TypeScriptModule {
 public:
  // Defines T and everything it holds, each once, what it holds first.
  template <class T>
  void define(TsForm form = TsForm::Written);

  // The type expression of T.
  template <class T>
  std::string type() {
    return TypeScript<T>::type(*this);
  }

  // Adds a definition under a name; a name defined already is kept, but
  // never in two forms.
  bool begin(std::string_view name, TsForm form) {
    const auto [it, added] = forms_.emplace(std::string(name), form);
    if (!added && it->second != form) {
      throw std::logic_error("both forms of " + std::string(name) + " asked for");
    }
    return added;
  }
  void add(std::string definition) { definitions_.push_back(std::move(definition)); }

  // Every definition, in the order they were made, a blank line apart.
  std::string text() const {
    std::string out;
    for (const auto& d : definitions_) {
      if (!out.empty()) out += "\n";
      out += d;
    }
    return out;
  }

 private:
  std::map<std::string, TsForm, std::less<>> forms_;
  std::vector<std::string> definitions_;
};

// A union in a place where it would bind wrongly, in parentheses.
inline std::string ts_grouped(const std::string& type) {
  return type.find(" | ") == std::string::npos ? type : "(" + type + ")";
}

template <class T>
void TypeScriptModule::define(TsForm form) {
  if constexpr (Described<T>) {
    if (!begin(Describe<T>::type_name, form)) return;
    std::string body;
    for_each_field<T>([&](const auto& field) {
      using M = typename std::decay_t<decltype(field)>::Type;
      const bool may_be_left_out = form == TsForm::Accepted && !field.reading.required;
      body += "  " + std::string(field.name) + (may_be_left_out ? "?: " : ": ") + type<M>() + ";\n";
    });
    add("export interface " + std::string(Describe<T>::type_name) + " {\n" + body + "}\n");
  } else {
    (void)type<T>();
  }
}

template <>
struct TypeScript<std::string> {
  static std::string type(TypeScriptModule&) { return "string"; }
};

template <>
struct TypeScript<bool> {
  static std::string type(TypeScriptModule&) { return "boolean"; }
};

template <class N>
  requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
struct TypeScript<N> {
  static std::string type(TypeScriptModule&) { return "number"; }
};

template <class T>
struct TypeScript<std::optional<T>> {
  static std::string type(TypeScriptModule& m) { return m.type<T>() + " | null"; }
};

template <class T, class A>
struct TypeScript<std::vector<T, A>> {
  static std::string type(TypeScriptModule& m) { return ts_grouped(m.type<T>()) + "[]"; }
};

// Every map is an object named by texts, whatever its keys are in memory.
template <class K, class V, class C, class A>
struct TypeScript<std::map<K, V, C, A>> {
  static std::string type(TypeScriptModule& m) { return "Record<string, " + m.type<V>() + ">"; }
};

template <class A, class B>
struct TypeScript<std::pair<A, B>> {
  static std::string type(TypeScriptModule& m) { return "[" + m.type<A>() + ", " + m.type<B>() + "]"; }
};

template <Described T>
struct TypeScript<T> {
  static std::string type(TypeScriptModule& m) {
    m.define<T>();
    return std::string(Describe<T>::type_name);
  }
};

template <DescribedEnum E>
struct TypeScript<E> {
  static std::string type(TypeScriptModule& m) {
    const std::string name(DescribeEnum<E>::type_name);
    if (m.begin(name, TsForm::Written)) {
      std::string names;
      for (std::string_view v : DescribeEnum<E>::names) names += std::string(names.empty() ? "" : " | ") + "'" + std::string(v) + "'";
      m.add("export type " + name + " = " + names + ";\n");
    }
    return name;
  }
};

}  // namespace vantorelle::json
