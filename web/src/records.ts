// The gateway's API records, written by tools/dashboard_types.cpp from the
// record tables of the gateway's C++ code. Do not edit: change the table, and
// the build says how to bring this file along.
//
// A record the gateway sends has every member, an unset one as null; in a
// request body, a member marked with ? may be left out.

export type LinkStatus = 'Offline' | 'Standby' | 'Live';

export type Protocol = 'Srt' | 'UdpMpegTs' | 'Rtmp' | 'Rist' | 'Ndi';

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
  protocol: Protocol;
  srt_latency_ms: number | null;
  srt_passphrase: string | null;
  ingest_traffic: RelayTraffic;
  return_traffic: RelayTraffic;
  ingest_diagnostics: EndpointDiagnosticsEntry;
  return_diagnostics: EndpointDiagnosticsEntry;
  ingest_srt_stats: SrtSocketStatsEntry | null;
  return_srt_stats: SrtSocketStatsEntry | null;
  ndi_source_name: string | null;
  peplink_device_sn: string | null;
  return_slate: boolean;
}

export type FeedSource = { StationProgramOut: { station_id: string } } | { RemoteSite: { site_id: string } } | 'None';

export interface Destination {
  id: string;
  name: string;
  index: number;
  host: string;
  slot_base_port: number | null;
  program_out_port_override: number | null;
  slot_status: LinkStatus[];
  program_out_connected: boolean;
  protocol: Protocol;
  dest_port: number | null;
  source: FeedSource;
  dest_path: string | null;
  srt_latency_ms: number | null;
  srt_passphrase: string | null;
  slot_traffic: RelayTraffic[];
  program_out_traffic: RelayTraffic;
  dest_traffic: RelayTraffic;
  slot_diagnostics: EndpointDiagnosticsEntry[];
  program_out_diagnostics: EndpointDiagnosticsEntry;
  slot_srt_stats: (SrtSocketStatsEntry | null)[];
  program_out_srt_stats: SrtSocketStatsEntry | null;
  ndi_output_name: string | null;
  ndi_output_width: number | null;
  ndi_output_height: number | null;
  slot_slate: boolean[];
  dest_feed: FeedSource;
  dest_diagnostics: EndpointDiagnosticsEntry;
}

export interface DestinationId {
  station_id: string;
  slot: number;
}

export interface Preset {
  id: string;
  name: string;
  actions: [string, DestinationId][];
  return_actions: [string, FeedSource][];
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

export interface InterfaceEntry {
  name: string;
  ip: string;
}

export interface ExternalIpResponse {
  ip: string | null;
}

export interface VersionInfo {
  version: string;
  authors: string;
  build_tag: string;
}

export interface UpdateCheckResponse {
  current_version: string;
  latest_version: string | null;
  update_available: boolean;
}

export interface IngestStatus {
  ingest_running: boolean;
  thumbnail_running: boolean;
}

export interface RawCellularSignals {
  rssi: number | null;
  sinr: number | null;
  rsrp: number | null;
  rsrq: number | null;
}

export interface PeplinkWanInterface {
  name: string;
  conn_type: string;
  status: string;
  signal: RawCellularSignals | null;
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

// Every member of Source at the value a new one holds.
export function blankSource(): Source {
  return {
    "id": "",
    "name": "",
    "index": 0,
    "status": "Offline",
    "protocol": "Srt",
    "srt_latency_ms": null,
    "srt_passphrase": null,
    "ingest_traffic": {
      "bytes_total": 0,
      "packets_total": 0,
      "connected_since": null
    },
    "return_traffic": {
      "bytes_total": 0,
      "packets_total": 0,
      "connected_since": null
    },
    "ingest_diagnostics": {
      "reconnect_count": 0,
      "last_connected": null,
      "last_disconnected": null,
      "last_error": null,
      "last_error_at": null
    },
    "return_diagnostics": {
      "reconnect_count": 0,
      "last_connected": null,
      "last_disconnected": null,
      "last_error": null,
      "last_error_at": null
    },
    "ingest_srt_stats": null,
    "return_srt_stats": null,
    "ndi_source_name": null,
    "peplink_device_sn": null,
    "return_slate": false
  };
}

// Every member of Destination at the value a new one holds.
export function blankDestination(): Destination {
  return {
    "id": "",
    "name": "",
    "index": 0,
    "host": "0.0.0.0",
    "slot_base_port": null,
    "program_out_port_override": null,
    "slot_status": [
      "Offline",
      "Offline",
      "Offline"
    ],
    "program_out_connected": false,
    "protocol": "Srt",
    "dest_port": null,
    "source": "None",
    "dest_path": null,
    "srt_latency_ms": null,
    "srt_passphrase": null,
    "slot_traffic": [
      {
        "bytes_total": 0,
        "packets_total": 0,
        "connected_since": null
      },
      {
        "bytes_total": 0,
        "packets_total": 0,
        "connected_since": null
      },
      {
        "bytes_total": 0,
        "packets_total": 0,
        "connected_since": null
      }
    ],
    "program_out_traffic": {
      "bytes_total": 0,
      "packets_total": 0,
      "connected_since": null
    },
    "dest_traffic": {
      "bytes_total": 0,
      "packets_total": 0,
      "connected_since": null
    },
    "slot_diagnostics": [
      {
        "reconnect_count": 0,
        "last_connected": null,
        "last_disconnected": null,
        "last_error": null,
        "last_error_at": null
      },
      {
        "reconnect_count": 0,
        "last_connected": null,
        "last_disconnected": null,
        "last_error": null,
        "last_error_at": null
      },
      {
        "reconnect_count": 0,
        "last_connected": null,
        "last_disconnected": null,
        "last_error": null,
        "last_error_at": null
      }
    ],
    "program_out_diagnostics": {
      "reconnect_count": 0,
      "last_connected": null,
      "last_disconnected": null,
      "last_error": null,
      "last_error_at": null
    },
    "slot_srt_stats": [
      null,
      null,
      null
    ],
    "program_out_srt_stats": null,
    "ndi_output_name": null,
    "ndi_output_width": null,
    "ndi_output_height": null,
    "slot_slate": [
      false,
      false,
      false
    ],
    "dest_feed": "None",
    "dest_diagnostics": {
      "reconnect_count": 0,
      "last_connected": null,
      "last_disconnected": null,
      "last_error": null,
      "last_error_at": null
    }
  };
}

export interface AddSourceRequest {
  name: string;
  protocol?: Protocol | null;
  ndi_source_name?: string | null;
}

export interface AddDestinationRequest {
  name: string;
  host: string;
  protocol?: Protocol | null;
  dest_port?: number | null;
  dest_path?: string | null;
  ndi_output_name?: string | null;
  ndi_output_width?: number | null;
  ndi_output_height?: number | null;
}

export interface SetDestinationPortsRequest {
  slot_base_port?: number | null;
  program_out_port?: number | null;
}

export interface SetSrtConfigRequest {
  latency_ms?: number | null;
  passphrase?: string | null;
}

export interface SetGatewayRequest {
  addr?: string | null;
}

export interface RouteRequest {
  station_id: string;
  slot: number;
  source: FeedSource;
}

export interface SetCredentialsRequest {
  client_id: string;
  client_secret: string;
}

export interface SetDeviceSubnetRequest {
  device_sn: string;
  cidr: string;
}
