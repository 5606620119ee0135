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

#include "common/json_record.hpp"
#include "peplink/records.hpp"
#include "peplink/state.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

// A device as the status serves it: the poll's record without its ids,
// with the device's subnets.
#define VANTORELLE_PEPLINK_DEVICE_STATUS_MEMBERS(X)                          \
  VANTORELLE_PEPLINK_DEVICE_HEAD_MEMBERS(X)                                  \
  /* The device's entry in peplink_config.json, the text as saved. */        \
  X(configured_cidr, std::optional<std::string>, Optional)                   \
  /* The /24 around lan_ip, when that is a strict dotted-decimal address. */ \
  X(suggested_cidr, std::optional<std::string>, Optional)                    \
  VANTORELLE_PEPLINK_DEVICE_LINK_MEMBERS(X)

struct PeplinkDeviceStatus {
  VANTORELLE_PEPLINK_DEVICE_STATUS_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(PeplinkDeviceStatus, VANTORELLE_PEPLINK_DEVICE_STATUS_MEMBERS)

// GET /api/peplink/status. Never carries the client secret.
#define VANTORELLE_PEPLINK_STATUS_MEMBERS(X)           \
  X(configured, bool, Required, false)                 \
  X(client_id, std::optional<std::string>, Optional)   \
  X(last_poll_at, std::optional<UtcTime>, Optional)    \
  X(last_error, std::optional<std::string>, Optional)  \
  X(devices, std::vector<PeplinkDeviceStatus>, Required)

struct PeplinkStatus {
  VANTORELLE_PEPLINK_STATUS_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(PeplinkStatus, VANTORELLE_PEPLINK_STATUS_MEMBERS)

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
