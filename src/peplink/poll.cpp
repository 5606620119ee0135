/*
 * Turns decoded InControl2 replies into device records and runs the poll pass. The token,
 * organisation and device list come first, and a failure in any of them ends the pass. The clients
 * and tunnel stats of each device follow; their failures only write a log line unless the request
 * was cancelled. verify_and_save_credentials runs one such pass with a client of its own and
 * writes the credentials only after the pass succeeds.
 */
#include "peplink/poll.hpp"

#include <utility>

#include "common/log.hpp"
#include "peplink/config.hpp"

namespace vantorelle {

std::vector<PeplinkDevice> build_device_records(const std::vector<RawDevice>& devices) {
  std::vector<PeplinkDevice> records;
  records.reserve(devices.size());
  for (const RawDevice& raw : devices) {
    PeplinkDevice d;
    d.sn = raw.sn;
    d.name = raw.name;
    // Any other text, including a different case or an empty string, counts as offline, and that
    // also skips the tunnel request in the pass.
    d.online = raw.online_status == "ONLINE";
    d.uptime_secs = raw.uptime;
    // The LAN address stays unset when there is no route info or the LAN list is empty.
    if (raw.route_info && !raw.route_info->lan.empty()) d.lan_ip = raw.route_info->lan.front().ip;
    d.id = raw.id;
    d.group_id = raw.group_id;
    d.wan_interfaces = convert_interfaces(raw.interfaces);
    records.push_back(std::move(d));
  }
  return records;
}

std::vector<PeplinkWanInterface> convert_interfaces(const std::vector<RawInterface>& interfaces) {
  std::vector<PeplinkWanInterface> out;
  out.reserve(interfaces.size());
  for (const RawInterface& raw : interfaces) {
    out.push_back(PeplinkWanInterface{raw.name, raw.type, raw.status, raw.cellular_signals});
  }
  return out;
}

std::vector<ConnectedClient> collect_client_records(std::vector<RawClient> clients) {
  std::vector<ConnectedClient> out;
  out.reserve(clients.size());
  for (RawClient& raw : clients) {
    ConnectedClient c;
    c.mac = std::move(raw.mac);
    c.ip = std::move(raw.ip);
    if (!raw.name.empty()) c.name = std::move(raw.name);
    c.manufacturer = std::move(raw.manufacturer);
    c.connection_type = std::move(raw.connection_type);
    c.client_type_desc = std::move(raw.client_type_desc);
    c.active = raw.active;
    c.last_seen = std::move(raw.last_seen);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<PeplinkTunnel> collect_tunnel_stats(std::vector<RawTunnelStatEntry> entries) {
  // A missing reading becomes none, not zero.
  const auto first = [](const std::vector<std::uint64_t>& values) -> std::optional<std::uint64_t> {
    if (values.empty()) return std::nullopt;
    return values.front();
  };
  std::vector<PeplinkTunnel> out;
  for (RawTunnelStatEntry& entry : entries) {
    for (auto& [group_key, tunnels] : entry.tunnel_stat_list) {
      for (auto& [tunnel_key, raw] : tunnels) {
        out.push_back(PeplinkTunnel{std::move(raw.name), std::move(raw.state), raw.rtt, first(raw.rx), first(raw.tx),
                                    first(raw.loss)});
      }
    }
  }
  return out;
}

namespace {

std::string device_label(const PeplinkDevice& d) { return d.name + " (" + d.sn + ")"; }

}  // namespace

Expected<std::vector<PeplinkDevice>, PeplinkError> InControlClient::poll_devices(std::stop_token stop) const {
  // A stop sets the flag that every request of this instance checks; the callback is removed when
  // the pass returns, but the flag stays set.
  std::stop_callback on_stop(stop, [flag = stop_] { flag->store(true); });

  auto token = get_access_token();
  if (!token) return unexpected(std::move(token.error()));
  auto org = organization_id(*token);
  if (!org) return unexpected(std::move(org.error()));
  auto list = devices(*token, *org);
  if (!list) return unexpected(std::move(list.error()));

  // records[i] and list->data[i] stay paired because build_device_records keeps the list's order
  // and count.
  std::vector<PeplinkDevice> records = build_device_records(list->data);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RawDevice& raw = list->data[i];
    PeplinkDevice& device = records[i];
    // A device with id 0 keeps its record but gets no per-device requests.
    if (raw.id == 0) continue;

    // The token is looked up again before each request, so a long pass renews it once less than
    // 300 s of its lifetime remain.
    if (raw.client_count != 0) {
      auto fetched = [&]() -> Expected<ClientListResponse, PeplinkError> {
        auto t = get_access_token();
        if (!t) return unexpected(std::move(t.error()));
        return clients(*t, *org, raw.group_id, raw.id);
      }();
      if (fetched) {
        device.clients = collect_client_records(std::move(fetched->data));
      } else if (fetched.error().cancelled) {
        return unexpected(std::move(fetched.error()));
      } else {
        // The error text may carry the reply body, so control characters are escaped to keep it on
        // one line.
        append_log(one_log_line("peplink: failed to fetch connected clients for device " + device_label(device) +
                                ": " + fetched.error().display()));
      }
    }

    if (device.online) {
      auto fetched = [&]() -> Expected<TunnelStatResponse, PeplinkError> {
        auto t = get_access_token();
        if (!t) return unexpected(std::move(t.error()));
        return tunnel_stats(*t, *org, raw.group_id, raw.id);
      }();
      if (fetched) {
        // PENDING leaves the tunnels empty without a log line; any other code is logged by device
        // id.
        if (fetched->resp_code == "SUCCESS") {
          device.tunnels = collect_tunnel_stats(std::move(fetched->data));
        } else if (fetched->resp_code != "PENDING") {
          append_log(one_log_line("peplink: tunnel stat request for device " + std::to_string(raw.id) +
                                  " returned non-success resp_code " + fetched->resp_code));
        }
      } else if (fetched.error().cancelled) {
        return unexpected(std::move(fetched.error()));
      } else {
        append_log(one_log_line("peplink: failed to fetch tunnel stats for device " + device_label(device) + ": " +
                                fetched.error().display()));
      }
    }
  }
  return records;
}

Expected<void, PeplinkError> verify_and_save_credentials(const std::filesystem::path& config_path,
                                                         const std::string& client_id,
                                                         const std::string& client_secret,
                                                         const std::string& base_url, std::stop_token stop,
                                                         InControlClient::Options options) {
  {
    // The client has its own scope, so it and its cached token are gone before the file is
    // written.
    const InControlClient client(client_id, client_secret, base_url, std::move(options));
    auto pass = client.poll_devices(std::move(stop));
    if (!pass) return unexpected(std::move(pass.error()));
  }
  // Credentials entered again are what a file that cannot be read has lost:
  // it is kept aside rather than written over.
  auto saved = PeplinkConfig::update(
      config_path,
      [&](PeplinkConfig& config) {
        config.client_id = client_id;
        config.client_secret = client_secret;
      },
      UnreadablePeplinkConfig::KeepAside);
  // A failed save is reported as Api with status 0.
  if (!saved) return unexpected(PeplinkError::api(0, std::move(saved.error().text)));
  return {};
}

}  // namespace vantorelle
