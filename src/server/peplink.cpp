/*
 * Backs the Peplink HTTP routes and the start of the poll task. The status read merges the config
 * file with the latest poll snapshot on the blocking pool. Each write checks its JSON body first,
 * then whether the integration exists, and runs its file work (and, for credentials, a network
 * check) on the blocking pool before answering 204 or an error body. start_peplink_poll registers
 * the poll once as the named task "peplink_poll".
 */
#include "server/peplink.hpp"

#include <stop_token>
#include <utility>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "config/json_forms.hpp"
#include "peplink/config.hpp"
#include "peplink/poll.hpp"
#include "peplink/poll_task.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"

namespace vantorelle {

namespace {

// Every error here is the shared JSON error body with the given status.
HttpResponse peplink_error(http::status status, std::string_view text) {
  return json_response(status, error_body(text));
}

}  // namespace

std::optional<std::string> suggested_cidr(const std::optional<std::string>& lan_ip) {
  if (!lan_ip) return std::nullopt;
  const auto ip = parse_ipv4(*lan_ip);
  if (!ip) return std::nullopt;
  const auto b = ip->to_bytes();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
}

std::vector<PeplinkDeviceStatus> build_device_statuses(const std::vector<PeplinkDevice>& devices,
                                                       const std::map<std::string, std::string>& device_subnets) {
  std::vector<PeplinkDeviceStatus> out;
  out.reserve(devices.size());
  for (const PeplinkDevice& d : devices) {
    PeplinkDeviceStatus s;
// Each head and link member is copied by its own name, so a member added to either list is copied
// with no change here; the two status-only members are filled below.
#define VANTORELLE_COPY_MEMBER(member, ...) s.member = d.member;
    VANTORELLE_PEPLINK_DEVICE_HEAD_MEMBERS(VANTORELLE_COPY_MEMBER)
    VANTORELLE_PEPLINK_DEVICE_LINK_MEMBERS(VANTORELLE_COPY_MEMBER)
#undef VANTORELLE_COPY_MEMBER
    if (const auto it = device_subnets.find(d.sn); it != device_subnets.end()) s.configured_cidr = it->second;
    // Worked out again on every read, so it follows the device's current lan_ip.
    s.suggested_cidr = suggested_cidr(d.lan_ip);
    out.push_back(std::move(s));
  }
  return out;
}

PeplinkStatus peplink_status(const std::optional<PeplinkState>& state) {
  PeplinkStatus status;
  if (!state) return status;
  // The file is read on each call, so a saved change shows before the next poll.
  const PeplinkConfig config = PeplinkConfig::load_or_default(state->config_path());
  // The snapshot is a local value, so its last_error can be moved out.
  PeplinkSnapshot snapshot = state->snapshot();
  // Only client_id is taken from the config; the secret is never copied into the status.
  status.configured = config.credentials_configured();
  status.client_id = config.client_id;
  status.last_poll_at = snapshot.last_poll_at;
  status.last_error = std::move(snapshot.last_error);
  status.devices = build_device_statuses(snapshot.devices, config.device_subnets);
  return status;
}

bool is_blank_text(std::string_view text) {
  const auto trimmed = trim_unicode_space(text);
  // A trim that yields none counts as not blank, so that text goes on to the later checks.
  return trimmed && trimmed->empty();
}

void start_peplink_poll(const AppState& state, std::chrono::milliseconds interval) {
  if (!state.peplink) return;
  // A refused address is only logged; the task still starts with it.
  if (auto checked = check_incontrol_base_url(state.outside.incontrol2_url); !checked) {
    append_log(one_log_line("peplink: the InControl2 address is refused: " + checked.error()));
  }
  PeplinkPollSettings settings{
      .base_url = state.outside.incontrol2_url, .pool = state.blocking_pool, .interval = interval, .client = {}};
  // The lambda holds its own copies of the peplink state, the events and the settings, so the task
  // body does not depend on this call's AppState after it returns.
  auto body = [peplink = *state.peplink, events = state.events, settings = std::move(settings)] {
    return peplink_poll(peplink, events, settings);
  };
  // A second start finds the task running; there is nothing to do then.
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.start("peplink_poll", std::move(body));
}

boost::asio::awaitable<HttpResponse> get_peplink_status(AppState state) {
  // Reading the config file blocks, so it runs on the pool; the optional state is captured by
  // copy.
  auto read = [peplink = state.peplink] { return peplink_status(peplink); };
  const PeplinkStatus status = co_await run_blocking(*state.blocking_pool, std::move(read));
  co_return json_reply(status);
}

boost::asio::awaitable<HttpResponse> put_peplink_credentials(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetCredentialsRequest>);
  // A body that fails to read or parse already carries its error response.
  if (!body) co_return std::move(body).error();
  // The blank check runs before the presence check, so a blank body gets 400 even on an install
  // without the integration.
  if (is_blank_text(body->client_id) || is_blank_text(body->client_secret)) {
    co_return peplink_error(http::status::bad_request, kCredentialsRequiredText);
  }
  if (!state.peplink) co_return peplink_error(http::status::service_unavailable, kPeplinkUnavailableText);

  // The texts go in as received, untrimmed; the stop token lets the pool cancel the check.
  auto check = [path = state.peplink->config_path(), id = std::move(body->client_id),
                secret = std::move(body->client_secret), base = state.outside.incontrol2_url](std::stop_token stop) {
    return verify_and_save_credentials(path, id, secret, base, std::move(stop));
  };
  const auto checked = co_await run_blocking(*state.blocking_pool, std::move(check));
  if (!checked) co_return peplink_error(http::status::bad_request, checked.error().display());
  // Reached only after a check and save that succeeded.
  state.peplink->credentials_saved();
  co_return no_content();
}

boost::asio::awaitable<HttpResponse> put_peplink_device_subnet(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetDeviceSubnetRequest>);
  if (!body) co_return std::move(body).error();
  if (!state.peplink) co_return peplink_error(http::status::service_unavailable, kPeplinkUnavailableText);
  // The serial number and CIDR text are handed over unchecked; their validation and the save
  // happen inside set_device_subnet.
  auto save = [path = state.peplink->config_path(), sn = std::move(body->device_sn), cidr = std::move(body->cidr)] {
    return set_device_subnet(path, sn, cidr);
  };
  const auto saved = co_await run_blocking(*state.blocking_pool, std::move(save));
  if (!saved) {
    // Until the file is mended nothing can be saved into it: the service is
    // unavailable, the request itself was fine.
    const auto status = saved.error().unreadable_file ? http::status::service_unavailable : http::status::bad_request;
    co_return peplink_error(status, saved.error().text);
  }
  co_return no_content();
}

}  // namespace vantorelle
