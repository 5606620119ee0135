#pragma once
// Which names a request may give in its Host header. The API has no login,
// so a page that a browser loaded from some name an attacker controls, and
// that the attacker then points at the gateway's address (DNS rebinding),
// would otherwise pass for the gateway's own dashboard: its Origin and Host
// agree. Such a page can only name the gateway by the attacker's name, so
// the Host tells an operator's browser from it.
//
// Accepted: no Host at all or an empty one (tools that name no host), an IP
// literal (IPv4, or IPv6 in brackets), "localhost", this machine's own host
// name and the names that /etc/hosts gives it, and the names an operator
// lists; each with or without a port, compared without case and without a
// trailing dot. No name is looked up.

#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

class AllowedHosts {
 public:
  // Exactly these names (plus IP literals and localhost).
  explicit AllowedHosts(std::vector<std::string> names = {});

  // This machine's names plus `extra`.
  static AllowedHosts for_this_machine(const std::vector<std::string>& extra = {});

  bool allows(std::string_view host_header) const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;  // lower case, no trailing dot
};

// The names of a comma-separated list (VANTORELLE_ALLOWED_HOSTS), and the
// entries that are no host name (a port, a scheme, other characters), which
// are left out.
struct HostNameList {
  std::vector<std::string> names;
  std::vector<std::string> refused;
};
HostNameList parse_host_name_list(std::string_view text);

// This machine's own names: gethostname, and the names /etc/hosts lists on
// a line that carries it.
std::vector<std::string> own_host_names();

}  // namespace vantorelle
