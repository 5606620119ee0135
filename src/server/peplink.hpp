#pragma once
// The /api/peplink routes: the status (the latest poll merged with
// peplink_config.json), the credential check-and-save, and a device's
// subnet. Their errors are {"error": text} bodies of their own, 400 or 503.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "peplink/records.hpp"
#include "peplink/state.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

struct PeplinkDeviceStatus {
  std::string sn;
  std::string name;
  bool online = false;
  std::uint64_t uptime_secs = 0;
  std::optional<std::string> lan_ip;
  // The device's entry in peplink_config.json, the text as saved.
  std::optional<std::string> configured_cidr;
  // The /24 around lan_ip, when that is a strict dotted-decimal IPv4 address.
  std::optional<std::string> suggested_cidr;
  std::vector<PeplinkWanInterface> wan_interfaces;
  std::vector<ConnectedClient> clients;
  std::vector<PeplinkTunnel> tunnels;
};

// GET /api/peplink/status. Never carries the client secret.
struct PeplinkStatus {
  bool configured = false;
  std::optional<std::string> client_id;
  std::optional<UtcTime> last_poll_at;
  std::optional<std::string> last_error;
  std::vector<PeplinkDeviceStatus> devices;
};

// Members in declared order, absent values as null, times as RFC 3339 UTC.
void to_json(nlohmann::ordered_json& j, const PeplinkDeviceStatus& v);
void to_json(nlohmann::ordered_json& j, const PeplinkStatus& v);

// "{a}.{b}.{c}.0/24" for a strict dotted-decimal IPv4 address, else none.
std::optional<std::string> suggested_cidr(const std::optional<std::string>& lan_ip);

// One status per device, same order, with its configured and suggested
// subnets; the ids are not served.
std::vector<PeplinkDeviceStatus> build_device_statuses(const std::vector<PeplinkDevice>& devices,
                                                       const std::map<std::string, std::string>& device_subnets);

// The status now: without the integration, not configured and empty;
// otherwise the file as it stands and the latest snapshot. Reads the file:
// blocks.
PeplinkStatus peplink_status(const std::optional<PeplinkState>& state);

// True when the text is empty or white space only (Unicode White_Space).
bool is_blank_text(std::string_view text);

inline constexpr std::string_view kCredentialsRequiredText = "client_id and client_secret are both required";
inline constexpr std::string_view kPeplinkUnavailableText = "Peplink integration is not available on this install";

// Start-up's step: with the integration, the task "peplink_poll" on the
// state's InControl2 address (a refused address is logged once; its
// requests then fail and say why). Without it, nothing.
void start_peplink_poll(const AppState& state, std::chrono::milliseconds interval = std::chrono::seconds(60));

boost::asio::awaitable<HttpResponse> get_peplink_status(AppState state);
// Blank check (400), presence (503), then a whole poll pass against the
// InControl2 API with the texts as received; saved only when it succeeds
// (204), else 400 with the error's display text. A success asks the poll
// task for a cycle at once.
boost::asio::awaitable<HttpResponse> put_peplink_credentials(AppState state, HttpRequest request);
// Presence (503), then the subnet saved as received (204) or 400 with the
// CIDR text or the save's I/O text.
boost::asio::awaitable<HttpResponse> put_peplink_device_subnet(AppState state, HttpRequest request);

}  // namespace vantorelle
