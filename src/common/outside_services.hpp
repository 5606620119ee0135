#pragma once
// Addresses of the cloud services the gateway calls. Production uses the
// defaults below; tests point them at loopback servers.

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vantorelle {

// The public IP-echo service: its root with format=json answers {"ip": "..."}.
inline constexpr std::string_view kDefaultIpEchoUrl = "https://api.ipify.org/?format=json";

// The Peplink InControl2 cloud API.
inline constexpr std::string_view kDefaultInControl2Url = "https://api.ic.peplink.com";

// What may follow the host of a service address.
enum class ServiceAddressForm {
  // A base address: a host, optionally a port and a path.
  Base,
  // A whole endpoint: a query is allowed too.
  Endpoint,
};

// The address as requests use it (a base without its trailing slashes), or
// why it is refused. Program code and answers we act on come from these
// services, so only https:// is taken, or plain http:// to this machine's
// loopback (127.0.0.0/8, [::1], localhost), which nobody on the path can
// intercept. Never a user part or a fragment.
Expected<std::string, std::string> check_service_address(std::string_view url,
                                                         ServiceAddressForm form = ServiceAddressForm::Base);

struct OutsideServices {
  // Base address of the maker's update server (transports program and release
  // manifest). None is configured yet: the updater and the update check then
  // report that they could not check, without any request. Like the other
  // two, it is used only when check_service_address accepts it.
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
