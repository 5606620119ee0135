/*
 * Builds the answers the system handlers serve. Interface addresses come from getifaddrs, are
 * reduced to non-loopback IPv4 and are sorted. Version texts are parsed into triples and compared.
 * Outside replies are fetched with a size-capped HttpClient and decoded into small object-only
 * records. ExternalIpCache keeps the last public address under a mutex, with an injectable clock
 * so its one-hour lifetime can be driven in tests.
 */
#include "server/system_info.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/http_client.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"

namespace vantorelle {

namespace {

// Replies of the IP-echo service and the release manifest are a few bytes.
constexpr std::size_t kOutsideReplyCap = 1024u * 1024u;

// The body of a GET that the outside-service rule accepts: any reply whose
// status is outside 400-599.
std::optional<std::string> fetch_body(const std::string& url, std::chrono::milliseconds timeout,
                                      const std::atomic<bool>* stop) {
  // The options are the total time-out, the reply cap and the stop flag, so a caller can abort the
  // wait. A client that cannot be created gives none.
  auto client = HttpClient::create({timeout, kOutsideReplyCap, false, stop});
  if (!client) return std::nullopt;
  auto reply = client->get(url);
  // Any status outside 400-599, 3xx included, hands its body on to decoding.
  if (!reply || (reply->status >= 400 && reply->status <= 599)) return std::nullopt;
  return std::move(reply->body);
}

// The two outside replies as records. Only their object form counts: an
// array holds no member "ip" or "stable".
struct IpEchoReply {
  std::string ip;
};
struct ReleaseChannel {
  std::string version;
};
struct ReleaseManifest {
  ReleaseChannel stable;
};

}  // namespace

template <>
struct json::Decoder<IpEchoReply> {
  static void decode(Reader& r, IpEchoReply& v) {
    // The function-local static builds the record once, on the first decode, and C++ makes that
    // first initialisation thread-safe.
    static const Record<IpEchoReply> record = Record<IpEchoReply>("IpEchoReply").required("ip", &IpEchoReply::ip);
    // A non-object such as an array or a string fails here with the struct's name, before the
    // record looks for members.
    if (r.peek() != Token::Object) r.fail_invalid_type("struct IpEchoReply");
    record.decode(r, v);
  }
};

template <>
struct json::Decoder<ReleaseChannel> {
  static void decode(Reader& r, ReleaseChannel& v) {
    static const Record<ReleaseChannel> record =
        Record<ReleaseChannel>("ReleaseChannel").required("version", &ReleaseChannel::version);
    if (r.peek() != Token::Object) r.fail_invalid_type("struct ReleaseChannel");
    record.decode(r, v);
  }
};

template <>
struct json::Decoder<ReleaseManifest> {
  static void decode(Reader& r, ReleaseManifest& v) {
    static const Record<ReleaseManifest> record =
        Record<ReleaseManifest>("ReleaseManifest").required("stable", &ReleaseManifest::stable);
    if (r.peek() != Token::Object) r.fail_invalid_type("struct ReleaseManifest");
    record.decode(r, v);
  }
};

// ---- Replies --------------------------------------------------------------

VersionInfo version_info() {
  return VersionInfo{std::string(kAppVersion), std::string(kAuthors), std::string(kBuildTag)};
}

// ---- Interfaces -----------------------------------------------------------

Expected<std::vector<HostAddress>, std::string> host_addresses() {
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so there is nothing to free; errno becomes the system's
  // text.
  if (::getifaddrs(&list) != 0) return unexpected(std::generic_category().message(errno));
  std::vector<HostAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // s_addr is in network order, and ntohl turns it into the host-order number the address_v4
      // constructor takes.
      out.push_back({it->ifa_name, boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr))});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      // The scope id is kept so a link-local IPv6 address stays tied to its interface.
      out.push_back({it->ifa_name, boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<InterfaceEntry> filter_interfaces(const std::vector<HostAddress>& host) {
  std::vector<InterfaceEntry> out;
  for (const auto& h : host) {
    if (h.name == "lo" || !h.address.is_v4()) continue;
    const auto v4 = h.address.to_v4();
    if (v4.to_bytes()[0] == 127) continue;
    out.push_back({h.name, v4});
  }
  return out;
}

void sort_interfaces(std::vector<InterfaceEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const InterfaceEntry& a, const InterfaceEntry& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    if (const int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.ip.to_uint() < b.ip.to_uint();
  });
}

Expected<std::vector<InterfaceEntry>, ConfigError> offered_interfaces() {
  auto host = host_addresses();
  if (!host) return unexpected(ConfigError::io(host.error()));
  auto list = filter_interfaces(*host);
  sort_interfaces(list);
  return list;
}

// ---- Versions -------------------------------------------------------------

std::optional<VersionTriple> parse_version(std::string_view text) {
  // Only one leading 'v' is removed.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  VersionTriple triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Each piece, not just the first, may lose one leading '+'.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // The check runs after every digit, so value*10+9 never leaves 64 bits. "4294967296" gives
      // none.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    triple[i] = static_cast<std::uint32_t>(value);
  }
  return triple;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  const auto l = parse_version(latest);
  const auto c = parse_version(current);
  // "1.10.0" is newer than "1.9.9" because {1,10,0} > {1,9,9}. If either text fails to parse, the
  // answer is false.
  return l && c && *l > *c;  // std::array compares major, then minor, then patch
}

// ---- Public address -------------------------------------------------------

std::optional<std::string> fetch_external_ip(const std::string& url, std::chrono::milliseconds timeout,
                                             const std::atomic<bool>* stop) {
  auto body = fetch_body(url, timeout, stop);
  if (!body) return std::nullopt;
  auto reply = json::decode<IpEchoReply>(*body);
  if (!reply) return std::nullopt;
  return std::move(reply->ip);
}

ExternalIpCache::ExternalIpCache(std::string echo_url, std::chrono::milliseconds timeout,
                                 std::function<Clock::time_point()> now)
    : timeout_(timeout), now_(std::move(now)) {
  // A refused address leaves url_ empty. Only the reason is logged.
  if (auto checked = check_service_address(echo_url, ServiceAddressForm::Endpoint)) {
    url_ = std::move(*checked);
  } else {
    // The address itself is not logged: a refused one may carry a password.
    append_log("external-ip: the IP-echo address is refused, so the public address is never asked: " +
               checked.error());
  }
}

std::optional<std::string> ExternalIpCache::fresh() const {
  // The clock is read before locking, so now_ is never called under the mutex.
  const auto now = now_();
  LockGuard lock(mutex_);
  if (!entry_) return std::nullopt;
  // duration_cast truncates, so an entry 3599.9 s old is still fresh and one 3600 s old is not.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - entry_->fetched) >= kLifetime) return std::nullopt;
  return entry_->ip;
}

std::optional<std::string> ExternalIpCache::refresh(const std::atomic<bool>* stop) {
  if (!url_) return std::nullopt;
  // The request runs without the lock, so two stale callers may both fetch; a failure keeps the
  // old entry.
  auto ip = fetch_external_ip(*url_, timeout_, stop);
  if (!ip) return std::nullopt;
  // The time is taken after the reply arrives, so the lifetime counts from receipt.
  const auto now = now_();
  LockGuard lock(mutex_);
  entry_ = Entry{*ip, now};
  return ip;
}

ExternalIpResponse ExternalIpCache::lookup(const std::atomic<bool>* stop) {
  // fresh() releases the lock before refresh() starts, so no request is ever made under the mutex.
  if (auto ip = fresh()) return {std::move(ip)};
  return {refresh(stop)};
}

// ---- Update check ---------------------------------------------------------

std::optional<std::string> fetch_latest_version(const std::string& server_base, std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* stop) {
  // The manifest path is joined onto the already checked base.
  auto body = fetch_body(join_url(server_base, kReleaseManifestPath), timeout, stop);
  if (!body) return std::nullopt;
  auto manifest = json::decode<ReleaseManifest>(*body);
  if (!manifest) return std::nullopt;
  return std::move(manifest->stable.version);
}

UpdateCheckResponse check_for_update(const std::optional<std::string>& server_base, std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* stop) {
  // The reply starts as current version, no latest version and no update.
  UpdateCheckResponse r{std::string(kAppVersion), std::nullopt, false};
  // A refused address was logged by the updater, which reads the same one.
  if (server_base) {
    if (auto base = check_service_address(*server_base)) r.latest_version = fetch_latest_version(*base, timeout, stop);
  }
  // A latest version of "1.0.9" against 1.0.8 gives true. An unparseable latest version gives
  // false.
  r.update_available = r.latest_version && is_newer_version(*r.latest_version, kAppVersion);
  return r;
}

}  // namespace vantorelle
