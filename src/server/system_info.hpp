#pragma once
// What the system, version and update-check handlers answer, without the
// HTTP routing: the interface addresses offered as gateway address, the
// build's version record, the machine's public address (cached for an hour)
// and the check for a newer release.
//
// Calls to outside services (IP echo, release manifest) block for at most
// their 5 s time-out: run them on the blocking pool. Their failures are never
// errors, only absent values.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/outside_services.hpp"
#include "common/thread_annotations.hpp"
#include "config/model.hpp"
#include "server/bodies.hpp"

namespace vantorelle {

// ---- Build constants ------------------------------------------------------

inline constexpr std::string_view kMakerName = "TALQ";
inline constexpr std::string_view kAppVersion = "1.0.8";
inline constexpr std::string_view kBuildTag = "v1.0.8";
// Holds kMakerName: a second copy's start-up looks for it in the authors of
// the instance already serving port 8080.
inline constexpr std::string_view kAuthors = "TALQ <https://talq.example>";

// Total time-out of each request to an outside service.
inline constexpr std::chrono::seconds kOutsideRequestTimeout{5};
inline constexpr std::string_view kReleaseManifestPath = "/downloads/manifest.json";

// The build's version record.
VersionInfo version_info();

// ---- Interfaces -----------------------------------------------------------

// One address of one interface, as the host lists them.
struct HostAddress {
  std::string name;
  boost::asio::ip::address address;
};

// The host's interface addresses (IPv4 and IPv6), one entry per address. The
// error is the system's text.
Expected<std::vector<HostAddress>, std::string> host_addresses();

// Drops the interface named exactly "lo", every IPv4 address 127.x.x.x and
// every IPv6 address; keeps the input's order.
std::vector<InterfaceEntry> filter_interfaces(const std::vector<HostAddress>& host);

// Stable sort by name (bytewise; a prefix first), then by address as a
// 32-bit number.
void sort_interfaces(std::vector<InterfaceEntry>& list);

// host_addresses, filter_interfaces and sort_interfaces together: what
// GET /api/interfaces answers; a failed host list is ConfigError Io.
Expected<std::vector<InterfaceEntry>, ConfigError> offered_interfaces();

// ---- Versions -------------------------------------------------------------

using VersionTriple = std::array<std::uint32_t, 3>;

// "1.2.3", "v1.2.3" or "+1.2.3": major, minor, patch; pieces after the third
// are ignored. None for fewer than three pieces, an empty piece, anything
// but digits (after one optional "+") or a value above 4294967295.
std::optional<VersionTriple> parse_version(std::string_view text);

// True only when both texts parse and latest is greater.
bool is_newer_version(std::string_view latest, std::string_view current = kAppVersion);

// ---- Public address -------------------------------------------------------

// GET of the IP-echo address; the reply's "ip" string, or none when the
// request fails or times out, the status is 400-599, the body is not JSON,
// or "ip" is missing or not a string.
std::optional<std::string> fetch_external_ip(const std::string& url,
                                             std::chrono::milliseconds timeout = kOutsideRequestTimeout,
                                             const std::atomic<bool>* stop = nullptr);

// The last public address fetched, served for 3600 s. The IP-echo address
// must pass check_service_address (https://, or http:// to loopback); a
// refused one is logged once, here, and every lookup then answers none
// without a request. The lock is never held
// across the request, so two callers with a stale entry may both fetch; each
// success replaces the entry, a failure leaves it as it was.
class ExternalIpCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{3600};

  explicit ExternalIpCache(std::string echo_url = std::string(kDefaultIpEchoUrl),
                           std::chrono::milliseconds timeout = kOutsideRequestTimeout,
                           std::function<Clock::time_point()> now = &Clock::now);

  // The cached address while fewer than 3600 whole seconds have passed since
  // its fetch.
  std::optional<std::string> fresh() const;
  // Fetches now (blocking), stores a success and returns it; none on failure.
  std::optional<std::string> refresh(const std::atomic<bool>* stop = nullptr);
  // fresh() or else refresh(): the whole GET /api/external-ip (blocking).
  ExternalIpResponse lookup(const std::atomic<bool>* stop = nullptr);

 private:
  struct Entry {
    std::string ip;
    Clock::time_point fetched;
  };

  // None when the address given was refused: nothing is ever fetched.
  std::optional<std::string> url_;
  std::chrono::milliseconds timeout_;
  std::function<Clock::time_point()> now_;
  mutable Mutex mutex_;
  std::optional<Entry> entry_ VANTORELLE_GUARDED_BY(mutex_);
};

// ---- Update check ---------------------------------------------------------

// stable.version of the release manifest below the update server, or none
// when the request fails, the status is 400-599, the body is not JSON or
// stable.version is not a string.
std::optional<std::string> fetch_latest_version(const std::string& server_base,
                                                std::chrono::milliseconds timeout = kOutsideRequestTimeout,
                                                const std::atomic<bool>* stop = nullptr);

// The whole GET /api/update-check (blocking). No server configured, or one
// that check_service_address refuses, gives no latest version and makes no
// request.
UpdateCheckResponse check_for_update(const std::optional<std::string>& server_base,
                                     std::chrono::milliseconds timeout = kOutsideRequestTimeout,
                                     const std::atomic<bool>* stop = nullptr);

}  // namespace vantorelle
