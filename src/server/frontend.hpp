#pragma once
// The dashboard's files, built into the program, and the handler that serves
// them for every path no API route claims. Nothing is read from disk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/http_message.hpp"

namespace vantorelle {

struct EmbeddedAsset {
  std::string_view path;  // relative to the dashboard root, "/"-separated, no leading "/"
  std::optional<std::uint64_t> last_modified;  // Unix seconds, at build time
  std::optional<std::uint64_t> created;        // Unix seconds, at build time
  std::array<unsigned char, 32> sha256;        // of data
  std::span<const unsigned char> data;
};

// The built-in table, sorted by path in byte order.
std::span<const EmbeddedAsset> frontend_assets();

// The entry whose path equals `path` once every "\" is read as "/": exact,
// case-sensitive, no decoding or normalisation. nullptr when there is none.
const EmbeddedAsset* get_asset(std::string_view path);

// The Content-Type for a path by its extension; "application/octet-stream"
// for one we do not know, or none.
std::string_view frontend_content_type(std::string_view path);

// Answers a request target: the path with every leading "/" dropped ("" is
// index.html), the query ignored. 200 with the file and its Content-Type as
// the only header, or 404 with an empty body and no header. The method does
// not matter.
HttpResponse serve_frontend(std::string_view target);

namespace embedded {
// Generated from the dashboard build.
extern const EmbeddedAsset frontend_assets[];
extern const std::size_t frontend_assets_count;
}  // namespace embedded

}  // namespace vantorelle
