#include "common/outside_services.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

#include "common/ascii.hpp"

namespace vantorelle {

namespace {

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  if (host == "[::1]") return true;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && v4.is_loopback();
}

// Underscores and non-ASCII bytes are refused: only letters, digits, hyphens and dots.
bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Expected<std::string, std::string> check_service_address(std::string_view url, ServiceAddressForm form) {
  const auto refuse = [](std::string why) { return unexpected(std::move(why)); };
  bool https = false;
  std::string_view rest;
  if (url.size() >= 8 && ascii_iequals(url.substr(0, 8), "https://")) {
    https = true;
    rest = url.substr(8);
  } else if (url.size() >= 7 && ascii_iequals(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("it must start with https://");
  }
  std::string_view query;
  if (form == ServiceAddressForm::Endpoint) {
    // Only the first '?' splits; later ones stay in the query, which has its own character check
    // below.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
  }
  // In Base form any '?' lands here and is refused; refusing '@' keeps out a user part, and
  // refusing '#' keeps out a fragment.
  if (rest.find_first_of("?#@ \t\r\n\\") != std::string_view::npos ||
      query.find_first_of("#@ \t\r\n\\") != std::string_view::npos) {
    return refuse(form == ServiceAddressForm::Base ? "it must hold a host, a port and a path only"
                                                   : "it must hold a host, a port, a path and a query only");
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // close < 2 refuses "[]", which has nothing between the brackets.
    if (close == std::string_view::npos || close < 2) return refuse("its host is not valid");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("its host is not valid");
      port = after.substr(1);
    }
    for (const char c : host.substr(1, host.size() - 2)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return refuse("its host is not valid");
    }
  } else {
    // Example: "h.example:8443/api" gives host "h.example" and port "8443", while "h:" is refused
    // for its empty port.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return refuse("its port is not valid");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return refuse("its host is not valid");
  }
  if (!port.empty()) {
    // The five-digit limit keeps stoul far from overflow, so "65536" is refused by its value and
    // "123456" by its length.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return refuse("its port is not valid");
    }
  }
  if (!https && !is_loopback_host(host)) return refuse("plain http:// is allowed only to this machine (loopback)");
  std::string checked(url);
  if (form == ServiceAddressForm::Base) {
    while (!checked.empty() && checked.back() == '/') checked.pop_back();
  }
  return checked;
}

}  // namespace vantorelle
