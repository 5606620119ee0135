#pragma once
// Hash and equality for maps keyed by text that are searched with a
// std::string_view, so that a lookup of an existing key allocates nothing.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantorelle {

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

using StringKeyEqual = std::equal_to<>;

}  // namespace vantorelle
