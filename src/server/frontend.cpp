/*
 * Serves the dashboard files built into the program. serve_frontend turns a request target into a
 * relative path, and get_asset looks that path up by binary search in the sorted built-in table.
 * frontend_content_type then picks the Content-Type from the path's extension. The body only
 * points at the table's bytes rather than holding a copy of them.
 */
#include "server/frontend.hpp"

#include <algorithm>
#include <string>

namespace vantorelle {

std::span<const EmbeddedAsset> frontend_assets() {
  return {embedded::frontend_assets, embedded::frontend_assets_count};
}

const EmbeddedAsset* get_asset(std::string_view path) {
  std::string key(path);
  // Backslashes become slashes so "css\a.css" finds the entry "css/a.css".
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto table = frontend_assets();
  // string_view compares as unsigned bytes, the table's own order.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  // lower_bound stops at the first entry not below the key, so a miss such as "app" landing on
  // "app.js" fails this equality test.
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::string_view frontend_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, so "v1.2/readme" gets the default type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

HttpResponse serve_frontend(std::string_view target) {
  std::string_view path = target_path(target);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Every leading slash was dropped, so "/" and "//" both serve index.html.
  if (path.empty()) path = "index.html";
  const EmbeddedAsset* asset = get_asset(path);
  if (!asset) return make_response(http::status::not_found);
  HttpResponse res = make_response(http::status::ok);
  res.body().refer_to(std::string_view(reinterpret_cast<const char*>(asset->data.data()), asset->data.size()));
  res.set(http::field::content_type, frontend_content_type(asset->path));
  return res;
}

}  // namespace vantorelle
