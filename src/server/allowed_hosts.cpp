/*
 * Decides whether a Host header names this gateway, without looking any name up. normal_name
 * reduces a name to lower case without one trailing dot, and gives an empty text for anything
 * else. The constructor, the list parser and own_host_names all store names in that form, and
 * add_unique keeps them free of duplicates and empties. allows first strips a port, then accepts
 * IP literals and localhost, and compares anything else with the stored names.
 */
#include "server/allowed_hosts.hpp"

#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "common/ascii.hpp"

namespace vantorelle {

namespace {

// Lower case, without one trailing dot; empty when it is no host name.
std::string normal_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // 253 is the longest a DNS name can be written without its final dot. Both "" and "." end up
  // empty here and are refused.
  if (name.empty() || name.size() > 253) return {};
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return {};
    out += ascii_lower(c);
  }
  // A leading dot or an empty label, as in "a..b", makes no host name.
  if (out.front() == '.' || out.find("..") != std::string::npos) return {};
  return out;
}

// At most five digits, so stoul can neither throw nor overflow. "65536" fails the range check,
// while "0" passes.
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(std::string(text)) <= 65535;
}

void add_unique(std::vector<std::string>& names, std::string name) {
  // Empty names are dropped, so a name that normal_name refused never enters the list.
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

AllowedHosts::AllowedHosts(std::vector<std::string> names) {
  // Entries that are no host name are left out without a word.
  for (const auto& n : names) add_unique(names_, normal_name(n));
}

AllowedHosts AllowedHosts::for_this_machine(const std::vector<std::string>& extra) {
  std::vector<std::string> names = own_host_names();
  names.insert(names.end(), extra.begin(), extra.end());
  return AllowedHosts(std::move(names));
}

bool AllowedHosts::allows(std::string_view host) const {
  // A missing or empty Host is accepted, for tools that name no host.
  if (host.empty()) return true;
  boost::system::error_code ec;
  // Bracketed IPv6: for "[::1]:8080", close is 4, after is ":8080" and the address parsed is
  // "::1". A missing "]" is refused, and so is anything after it other than ":port".
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return false;
    (void)boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  // The last colon splits off the port, so "gw.local:8080" becomes "gw.local" and "gw.local:" is
  // refused. An unbracketed "::1" leaves host ":", which no rule accepts.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  // Any IPv4 literal passes, whichever address it is.
  if (!ec) return true;
  const std::string name = normal_name(host);
  if (name.empty()) return false;
  // "LOCALHOST." also lands here, since normal_name lowers it and drops the dot.
  if (name == "localhost") return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

HostNameList parse_host_name_list(std::string_view text) {
  HostNameList list;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // Takes the text up to the next comma and keeps the rest for the next round. With no comma
    // left, the whole rest is the last entry.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // Blank entries, as in "a, ,b", are skipped rather than refused.
    if (entry.empty()) continue;
    std::string name = normal_name(entry);
    if (name.empty()) {
      // Refused entries keep their trimmed original text, for reporting.
      list.refused.emplace_back(entry);
    } else {
      add_unique(list.names, std::move(name));
    }
  }
  return list;
}

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer leaves its last byte zero, so the name stays terminated
  // even if it was cut short. On failure the list is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return names;
  const std::string self = normal_name(buf);
  if (self.empty()) return names;
  add_unique(names, self);
  // The full name usually sits beside the short one in /etc/hosts; reading
  // it there costs no lookup.
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    // Drops a comment, whether it fills the line or follows the names.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address;
    // The first field is the address and is not kept. Blank lines are skipped.
    if (!(fields >> address)) continue;
    std::vector<std::string> line_names;
    // Names that normal_name refuses become empty texts here, which the match below ignores and
    // add_unique drops.
    for (std::string n; fields >> n;) line_names.push_back(normal_name(n));
    if (std::find(line_names.begin(), line_names.end(), self) == line_names.end()) continue;
    for (auto& n : line_names) {
      // localhost is left out because allows accepts it anyway.
      if (n != "localhost") add_unique(names, std::move(n));
    }
  }
  return names;
}

}  // namespace vantorelle
