// The Diagnostics table's rows: every media endpoint of the state, grouped by
// site and SRT station, with the view's sorting and rate samples.
import { STATUS_COLORS, feedSourceId } from '../../helpers';
import { singleOutputLook } from '../operate/logic';
import { sampleRate, type RateSample } from '../../rates';
import type {
  EndpointDiagnosticsEntry,
  FeedSource,
  LinkStatus,
  MatrixState,
  RelayTraffic,
  SrtSocketStatsEntry,
} from '../../types';

export type RowStatus = LinkStatus | 'connected' | 'offline';

export interface DiagnosticsRow {
  key: string;
  role: string;
  status: RowStatus;
  route: string;
  traffic: RelayTraffic;
  diagnostics: EndpointDiagnosticsEntry;
  srt: SrtSocketStatsEntry | null;
  // The slate goes out on this endpoint now, in place of its feed.
  slate: boolean;
}

export interface DiagnosticsGroup {
  key: string;
  name: string;
  rows: DiagnosticsRow[];
}

const NO_TRAFFIC: RelayTraffic = { bytes_total: 0, packets_total: 0, connected_since: null };
const NO_DIAGNOSTICS: EndpointDiagnosticsEntry = {
  reconnect_count: 0,
  last_connected: null,
  last_disconnected: null,
  last_error: null,
  last_error_at: null,
};

function slotRouteText(source: FeedSource | undefined): string {
  if (source === undefined || source === 'None') return 'not routed';
  if ('RemoteSite' in source) return `from ${source.RemoteSite.site_id}`;
  if ('StationProgramOut' in source) return `from ${source.StationProgramOut.station_id} program-out`;
  return 'not routed';
}

export function buildDiagnosticsGroups(state: MatrixState): DiagnosticsGroup[] {
  const routedSites = new Set<string>();
  for (const source of Object.values(state.routes)) {
    if (source !== 'None' && 'RemoteSite' in source) routedSites.add(source.RemoteSite.site_id);
  }

  const groups: DiagnosticsGroup[] = [];
  for (const [id, site] of Object.entries(state.remote_sites)) {
    groups.push({
      key: `site-${id}`,
      name: site.name,
      rows: [
        {
          key: `site-${id}-ingest`,
          role: 'Ingest',
          status: site.status,
          route: routedSites.has(id) ? 'routed to a slot' : 'not routed',
          traffic: site.ingest_traffic ?? NO_TRAFFIC,
          diagnostics: site.ingest_diagnostics ?? NO_DIAGNOSTICS,
          srt: site.ingest_srt_stats ?? null,
          slate: false,
        },
        {
          key: `site-${id}-return`,
          role: 'Return',
          status: site.return_traffic?.connected_since != null ? 'connected' : 'offline',
          route: 'return feed',
          traffic: site.return_traffic ?? NO_TRAFFIC,
          diagnostics: site.return_diagnostics ?? NO_DIAGNOSTICS,
          srt: site.return_srt_stats ?? null,
          slate: site.return_slate === true,
        },
      ],
    });
  }

  for (const station of state.stations) {
    const id = station.id;
    if ((station.protocol ?? 'Srt') !== 'Srt') {
      // A single output: one row, which says what it sends and why it
      // cannot, as the slots of an SRT station do.
      const look = singleOutputLook(station);
      const held = feedSourceId(look.held);
      groups.push({
        key: `station-${id}`,
        name: station.name,
        rows: [
          {
            key: `station-${id}-output`,
            role: 'Output',
            status: look.status,
            route: held === undefined ? slotRouteText(station.source) : `still from ${held}, route cleared`,
            traffic: station.dest_traffic ?? NO_TRAFFIC,
            diagnostics: station.dest_diagnostics ?? NO_DIAGNOSTICS,
            srt: null,
            slate: false,
          },
        ],
      });
      continue;
    }
    const rows: DiagnosticsRow[] = [1, 2, 3].map((n) => ({
      key: `station-${id}-slot-${n}`,
      role: `Slot ${n}`,
      status: station.slot_status?.[n - 1] ?? 'Offline',
      route: slotRouteText(state.routes[`${id}:${n}`]),
      traffic: station.slot_traffic?.[n - 1] ?? NO_TRAFFIC,
      diagnostics: station.slot_diagnostics?.[n - 1] ?? NO_DIAGNOSTICS,
      srt: station.slot_srt_stats?.[n - 1] ?? null,
      slate: station.slot_slate?.[n - 1] === true,
    }));
    rows.push({
      key: `station-${id}-program-out`,
      role: 'Program-out',
      status: station.program_out_connected ? 'connected' : 'offline',
      route: 'program-out pull',
      traffic: station.program_out_traffic ?? NO_TRAFFIC,
      diagnostics: station.program_out_diagnostics ?? NO_DIAGNOSTICS,
      srt: station.program_out_srt_stats ?? null,
      slate: false,
    });
    groups.push({ key: `station-${id}`, name: station.name, rows });
  }
  return groups;
}

export function statusLook(status: RowStatus): { color: string; label: string } {
  if (status === 'connected') return { color: STATUS_COLORS.Live, label: 'Connected' };
  if (status === 'offline') return { color: STATUS_COLORS.Offline, label: 'Offline' };
  return { color: STATUS_COLORS[status], label: status };
}

export type SortColumn = 'role' | 'status' | 'route' | 'reconnects' | 'rtt' | 'loss' | 'retransmits';
export type SortDirection = 'asc' | 'desc';

function statusRank(status: RowStatus): number {
  if (status === 'connected' || status === 'Live') return 1;
  if (status === 'Standby') return 0.5;
  return 0;
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function srtValue(row: DiagnosticsRow, column: 'rtt' | 'loss' | 'retransmits'): number | null {
  if (row.srt === null) return null;
  if (column === 'rtt') return row.srt.rtt_ms;
  if (column === 'loss') return row.srt.loss_packets;
  return row.srt.retransmit_packets;
}

// Sorts one group's rows; equal rows keep their order, and rows without SRT
// statistics stay last in both directions when sorting by an SRT column.
export function sortRows(rows: DiagnosticsRow[], column: SortColumn, direction: SortDirection): DiagnosticsRow[] {
  const sign = direction === 'asc' ? 1 : -1;
  return [...rows].sort((a, b) => {
    switch (column) {
      case 'role':
        return sign * compareText(a.role, b.role);
      case 'route':
        return sign * compareText(a.route, b.route);
      case 'status':
        return sign * (statusRank(a.status) - statusRank(b.status));
      case 'reconnects':
        return sign * (a.diagnostics.reconnect_count - b.diagnostics.reconnect_count);
      default: {
        const va = srtValue(a, column);
        const vb = srtValue(b, column);
        if (va === null || vb === null) return (va === null ? 1 : 0) - (vb === null ? 1 : 0);
        return sign * (va - vb);
      }
    }
  });
}

// Clicking the sorted column flips it; another column sorts ascending.
export function nextSort(
  current: { column: SortColumn; direction: SortDirection },
  clicked: SortColumn,
): { column: SortColumn; direction: SortDirection } {
  if (current.column === clicked) return { column: clicked, direction: current.direction === 'asc' ? 'desc' : 'asc' };
  return { column: clicked, direction: 'asc' };
}

// Current rate in bits per second for every row, updating the remembered
// samples: rows that are not connected forget theirs.
export function currentRates(
  groups: DiagnosticsGroup[],
  samples: Map<string, RateSample>,
  now: number,
): Map<string, number | null> {
  const rates = new Map<string, number | null>();
  for (const group of groups) {
    for (const row of group.rows) {
      const connected = row.traffic.connected_since !== null;
      const { rate, next } = sampleRate(samples.get(row.key), row.traffic.bytes_total, connected, now);
      if (next === undefined) samples.delete(row.key);
      else samples.set(row.key, next);
      rates.set(row.key, rate === null ? null : rate * 8);
    }
  }
  return rates;
}
