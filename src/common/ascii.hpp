#pragma once
// Case-insensitive comparison for protocol texts (header names and values,
// media types, schemes). ASCII only and locale-free: a byte outside A-Z is
// compared as it is, and nothing is read past either text's end.

#include <string_view>

namespace vantorelle {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vantorelle
