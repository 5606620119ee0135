#pragma once
// A text's bytes as the sockets take them.

#include <cstddef>
#include <span>
#include <string>

namespace vantorelle::test {

inline std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace vantorelle::test
