// The state the gateway pushes over /ws (and serves on /api/state), and the
// replies of the few API calls the views read.

export type LinkStatus = 'Offline' | 'Standby' | 'Live';
export type Protocol = 'Srt' | 'UdpMpegTs' | 'Rtmp' | 'Rist' | 'Ndi';

export type FeedSource =
  | 'None'
  | { RemoteSite: { site_id: string } }
  | { StationProgramOut: { station_id: string } };

export interface RelayTraffic {
  bytes_total: number;
  packets_total: number;
  connected_since: string | null;
}

export interface EndpointDiagnosticsEntry {
  reconnect_count: number;
  last_connected: string | null;
  last_disconnected: string | null;
  last_error: string | null;
  last_error_at: string | null;
}

export interface SrtSocketStatsEntry {
  rtt_ms: number;
  loss_packets: number;
  retransmit_packets: number;
}

export interface Source {
  id: string;
  name: string;
  index: number;
  status: LinkStatus;
  protocol?: Protocol;
  srt_latency_ms?: number | null;
  srt_passphrase?: string | null;
  ndi_source_name?: string | null;
  peplink_device_sn?: string | null;
  ingest_traffic: RelayTraffic;
  return_traffic: RelayTraffic;
  ingest_diagnostics: EndpointDiagnosticsEntry;
  return_diagnostics: EndpointDiagnosticsEntry;
  ingest_srt_stats: SrtSocketStatsEntry | null;
  return_srt_stats: SrtSocketStatsEntry | null;
  // The return feed sends the slate now.
  return_slate?: boolean;
}

export interface Destination {
  id: string;
  name: string;
  index: number;
  host: string;
  slot_base_port: number | null;
  program_out_port_override?: number | null;
  protocol?: Protocol;
  dest_port?: number | null;
  dest_path?: string | null;
  source?: FeedSource;
  srt_latency_ms?: number | null;
  srt_passphrase?: string | null;
  ndi_output_name?: string | null;
  slot_status: LinkStatus[];
  slot_traffic: RelayTraffic[];
  program_out_connected: boolean;
  program_out_traffic: RelayTraffic;
  dest_traffic: RelayTraffic;
  slot_diagnostics: EndpointDiagnosticsEntry[];
  program_out_diagnostics: EndpointDiagnosticsEntry;
  slot_srt_stats: (SrtSocketStatsEntry | null)[];
  program_out_srt_stats: SrtSocketStatsEntry | null;
  // Each slot's push sends the slate now (slot 1 first).
  slot_slate?: boolean[];
  // The feed the single output carries now; after its route was cleared,
  // still the old one.
  dest_feed?: FeedSource;
  // The single output's failures and sending spells.
  dest_diagnostics?: EndpointDiagnosticsEntry;
}

export interface PresetSlot {
  station_id: string;
  slot: number;
}

export interface Preset {
  id: string;
  name: string;
  actions: [string, PresetSlot][];
  return_actions: [string, FeedSource][];
}

export interface InterfaceEntry {
  name: string;
  ip: string;
}

export interface MatrixState {
  remote_sites: Record<string, Source>;
  stations: Destination[];
  routes: Record<string, FeedSource>;
  return_routes: Record<string, FeedSource>;
  presets: Record<string, Preset>;
  gateway_addr: string | null;
}

export interface EventEntry {
  timestamp: string;
  message: string;
}

export interface VersionInfo {
  version: string;
  authors: string;
  build_tag: string;
}

export interface UpdateCheckResponse {
  current_version: string;
  latest_version: string;
  update_available: boolean;
}

// GET /api/peplink/status: the latest InControl2 poll with the saved subnets.
export interface CellularSignal {
  rssi: number | null;
  sinr: number | null;
  rsrp: number | null;
  rsrq: number | null;
}

export interface PeplinkWanInterface {
  name: string;
  conn_type: string;
  status: string;
  signal: CellularSignal | null;
}

export interface ConnectedClient {
  mac: string;
  ip: string;
  name: string | null;
  manufacturer: string | null;
  connection_type: string;
  client_type_desc: string;
  active: boolean;
  last_seen: string;
}

export interface PeplinkTunnel {
  wan_name: string;
  state: string;
  rtt_ms: number | null;
  rx_bytes: number | null;
  tx_bytes: number | null;
  loss_packets: number | null;
}

export interface PeplinkDeviceStatus {
  sn: string;
  name: string;
  online: boolean;
  uptime_secs: number;
  lan_ip: string | null;
  configured_cidr: string | null;
  suggested_cidr: string | null;
  wan_interfaces: PeplinkWanInterface[];
  clients: ConnectedClient[];
  tunnels: PeplinkTunnel[];
}

export interface PeplinkStatus {
  configured: boolean;
  client_id: string | null;
  last_poll_at: string | null;
  last_error: string | null;
  devices: PeplinkDeviceStatus[];
}
