#pragma once
// Addresses of the cloud services the gateway calls. Production uses the
// defaults below; tests point them at loopback servers.

#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

// The public IP-echo service: its root with format=json answers {"ip": "..."}.
inline constexpr std::string_view kDefaultIpEchoUrl = "https://api.ipify.org/?format=json";

// The Peplink InControl2 cloud API.
inline constexpr std::string_view kDefaultInControl2Url = "https://api.ic.peplink.com";

struct OutsideServices {
  // Base address of the maker's update server (transports program and release
  // manifest). None is configured yet: the updater and the update check then
  // report that they could not check, without any request.
  std::optional<std::string> update_server;
  std::string ip_echo_url{kDefaultIpEchoUrl};
  // Base address of the InControl2 API: https://, or http:// to a loopback
  // host (the client refuses any other).
  std::string incontrol2_url{kDefaultInControl2Url};
};

// base joined with an absolute path, without doubling the slash between them:
// ("https://h/x/", "/updates/a") gives "https://h/x/updates/a".
inline std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

}  // namespace vantorelle
