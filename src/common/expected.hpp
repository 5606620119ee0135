/*
 * Holds either a value or an error in one std::variant, with index 0 for the value and index 1 for
 * the error. Only an Unexpected wrapper, usually built by unexpected(), selects the error side
 * when an Expected is constructed. value(), operator* and operator-> throw logic_error when an
 * error is held. error() does no such check, so it belongs only after has_value() has returned
 * false. The void specialisation keeps nothing but an optional error.
 */
#pragma once
// A small stand-in for C++23's std::expected: operations return either their
// value or their error, and errors are values whose text users see.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantorelle {

template <class E>
struct Unexpected {
  E error;
};

// Decaying turns a reference or array argument into a by-value wrapper; the Expected constructor
// then builds E from that G, so G need only be convertible to E.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // std::get<1> throws bad_variant_access when a value is held.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("Expected: value() on an error");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  // A default-constructed void result is a success.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : e_(std::move(u.error)) {}

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (e_) throw std::logic_error("Expected: value() on an error");
  }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace vantorelle
