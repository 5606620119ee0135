import { describe, expect, it } from 'vitest';
import type { Destination, MatrixState, RelayTraffic, Source, SrtSocketStatsEntry } from '../../types';
import type { RateSample } from '../../rates';
import { buildDiagnosticsGroups, currentRates, nextSort, sortRows, statusLook, type DiagnosticsRow } from './rows';

const idle: RelayTraffic = { bytes_total: 0, packets_total: 0, connected_since: null };
const diag = (reconnect_count = 0) => ({
  reconnect_count,
  last_connected: null,
  last_disconnected: null,
  last_error: null,
  last_error_at: null,
});
const srt = (rtt_ms: number, loss_packets = 0, retransmit_packets = 0): SrtSocketStatsEntry => ({
  rtt_ms,
  loss_packets,
  retransmit_packets,
});

function site(id: string, name: string, extra: Partial<Source> = {}): Source {
  return {
    id,
    name,
    index: Number(id.split('-')[1]),
    status: 'Offline',
    ingest_traffic: idle,
    return_traffic: idle,
    ingest_diagnostics: diag(),
    return_diagnostics: diag(),
    ingest_srt_stats: null,
    return_srt_stats: null,
    ...extra,
  };
}

function station(id: string, name: string, extra: Partial<Destination> = {}): Destination {
  return {
    id,
    name,
    index: Number(id.split('-')[1]),
    host: '127.0.0.1',
    slot_base_port: null,
    protocol: 'Srt',
    slot_status: ['Live', 'Standby', 'Offline'],
    slot_traffic: [idle, idle, idle],
    program_out_connected: true,
    program_out_traffic: idle,
    dest_traffic: idle,
    slot_diagnostics: [diag(), diag(), diag()],
    program_out_diagnostics: diag(),
    slot_srt_stats: [null, null, null],
    program_out_srt_stats: null,
    ...extra,
  };
}

const state: MatrixState = {
  // Object order as received, deliberately not sorted.
  remote_sites: {
    'site-2': site('site-2', 'South', { status: 'Standby' }),
    'site-1': site('site-1', 'North', {
      status: 'Live',
      return_traffic: { bytes_total: 10, packets_total: 1, connected_since: '2026-01-01T00:00:00Z' },
    }),
    'site-3': site('site-3', 'East'),
  },
  stations: [
    station('vmix-1', 'Studio A'),
    station('vmix-2', 'Encoder out', { protocol: 'UdpMpegTs' }),
    station('vmix-3', 'Studio B', { slot_status: ['Live'], slot_srt_stats: [] }),
  ],
  routes: {
    'vmix-1:1': { RemoteSite: { site_id: 'site-1' } },
    'vmix-1:2': { StationProgramOut: { station_id: 'vmix-3' } },
    'vmix-1:3': 'None',
  },
  return_routes: { 'site-3': { StationProgramOut: { station_id: 'vmix-1' } } },
  presets: {},
  gateway_addr: null,
};
// site-3 feeds only the single-input station: not a slot route.
state.stations[1].source = { RemoteSite: { site_id: 'site-3' } };

describe('buildDiagnosticsGroups', () => {
  const groups = buildDiagnosticsGroups(state);

  it('has a group per site in received order, then per station', () => {
    expect(groups.map((g) => [g.key, g.name])).toEqual([
      ['site-site-2', 'South'],
      ['site-site-1', 'North'],
      ['site-site-3', 'East'],
      ['station-vmix-1', 'Studio A'],
      ['station-vmix-2', 'Encoder out'],
      ['station-vmix-3', 'Studio B'],
    ]);
  });

  // An output of one input shows what it sends and why it cannot as a slot
  // does: its status as its tile shows it, its diagnostics and its route.
  it("builds a single output's row", () => {
    const refused = 'ffmpeg output to rtmp://10.0.0.9:1935 failed: Connection refused';
    const failing = { ...diag(), last_error: refused, last_error_at: '2026-01-01T10:00:00Z' };
    const outputs = buildDiagnosticsGroups({
      ...state,
      stations: [
        station('vmix-4', 'Stream', { protocol: 'Rtmp', source: { RemoteSite: { site_id: 'site-1' } }, dest_diagnostics: failing }),
        station('vmix-5', 'Backup', { protocol: 'Rist', source: 'None', dest_feed: { RemoteSite: { site_id: 'site-2' } } }),
      ],
    }).slice(3);
    expect(outputs.map((g) => g.rows.map((r) => [r.key, r.role, r.status, r.route, r.diagnostics.last_error]))).toEqual([
      [['station-vmix-4-output', 'Output', 'Offline', 'from site-1', refused]],
      [['station-vmix-5-output', 'Output', 'Standby', 'still from site-2, route cleared', null]],
    ]);
  });

  it('says where the slate goes out in place of a feed', () => {
    const onSlate = buildDiagnosticsGroups({
      ...state,
      remote_sites: { 'site-1': site('site-1', 'North', { return_slate: true }) },
      stations: [station('vmix-1', 'Studio A', { slot_slate: [false, true, false] })],
    });
    expect(onSlate.flatMap((g) => g.rows.filter((r) => r.slate).map((r) => r.key))).toEqual([
      'site-site-1-return',
      'station-vmix-1-slot-2',
    ]);
  });

  it('builds a site\'s Ingest and Return rows', () => {
    const north = groups[1].rows;
    expect(north.map((r) => [r.key, r.role, r.status, r.route])).toEqual([
      ['site-site-1-ingest', 'Ingest', 'Live', 'routed to a slot'],
      ['site-site-1-return', 'Return', 'connected', 'return feed'],
    ]);
    expect(groups[2].rows.map((r) => [r.status, r.route])).toEqual([
      ['Offline', 'not routed'],
      ['offline', 'return feed'],
    ]);
  });

  it('builds a station\'s slot and program-out rows with their route texts', () => {
    expect(groups[3].rows.map((r) => [r.key, r.role, r.status, r.route])).toEqual([
      ['station-vmix-1-slot-1', 'Slot 1', 'Live', 'from site-1'],
      ['station-vmix-1-slot-2', 'Slot 2', 'Standby', 'from vmix-3 program-out'],
      ['station-vmix-1-slot-3', 'Slot 3', 'Offline', 'not routed'],
      ['station-vmix-1-program-out', 'Program-out', 'connected', 'program-out pull'],
    ]);
  });

  it('reads a missing slot status as Offline and missing statistics as null', () => {
    const b = groups[5].rows;
    expect(b.map((r) => r.status)).toEqual(['Live', 'Offline', 'Offline', 'connected']);
    expect(b.every((r) => r.srt === null)).toBe(true);
    expect(b[0].route).toBe('not routed');
  });

  it('colours connection rows like link states', () => {
    expect(statusLook('connected')).toEqual({ color: '#3fae52', label: 'Connected' });
    expect(statusLook('offline')).toEqual({ color: '#e05252', label: 'Offline' });
    expect(statusLook('Standby')).toEqual({ color: '#d9a441', label: 'Standby' });
  });
});

describe('sortRows', () => {
  const row = (role: string, extra: Partial<DiagnosticsRow> = {}): DiagnosticsRow => ({
    key: role,
    role,
    status: 'Offline',
    route: '',
    traffic: idle,
    diagnostics: diag(),
    srt: null,
    slate: false,
    ...extra,
  });
  const rows = [
    row('Slot 1', { status: 'Standby', srt: srt(30, 5, 1), diagnostics: diag(2) }),
    row('Slot 2', { status: 'Live', diagnostics: diag(0) }),
    row('Slot 3', { status: 'Offline', srt: srt(10, 9, 0), diagnostics: diag(2) }),
    row('Program-out', { status: 'connected', srt: srt(20, 0, 3), diagnostics: diag(1) }),
  ];
  const roles = (r: DiagnosticsRow[]) => r.map((x) => x.role);

  it('sorts by role text, Program-out first by default', () => {
    expect(roles(sortRows(rows, 'role', 'asc'))).toEqual(['Program-out', 'Slot 1', 'Slot 2', 'Slot 3']);
    expect(roles(sortRows(rows, 'role', 'desc'))).toEqual(['Slot 3', 'Slot 2', 'Slot 1', 'Program-out']);
  });

  it('ranks statuses and keeps equal rows in built order', () => {
    expect(roles(sortRows(rows, 'status', 'asc'))).toEqual(['Slot 3', 'Slot 1', 'Slot 2', 'Program-out']);
    expect(roles(sortRows(rows, 'reconnects', 'asc'))).toEqual(['Slot 2', 'Program-out', 'Slot 1', 'Slot 3']);
    expect(roles(sortRows(rows, 'reconnects', 'desc'))).toEqual(['Slot 1', 'Slot 3', 'Program-out', 'Slot 2']);
  });

  it('keeps rows without SRT statistics last in both directions', () => {
    expect(roles(sortRows(rows, 'rtt', 'asc'))).toEqual(['Slot 3', 'Program-out', 'Slot 1', 'Slot 2']);
    expect(roles(sortRows(rows, 'rtt', 'desc'))).toEqual(['Slot 1', 'Program-out', 'Slot 3', 'Slot 2']);
    expect(roles(sortRows(rows, 'loss', 'desc'))).toEqual(['Slot 3', 'Slot 1', 'Program-out', 'Slot 2']);
    expect(roles(sortRows(rows, 'retransmits', 'asc'))).toEqual(['Slot 3', 'Slot 1', 'Program-out', 'Slot 2']);
  });

  it('flips the sorted column and starts another ascending', () => {
    expect(nextSort({ column: 'role', direction: 'asc' }, 'role')).toEqual({ column: 'role', direction: 'desc' });
    expect(nextSort({ column: 'role', direction: 'desc' }, 'role')).toEqual({ column: 'role', direction: 'asc' });
    expect(nextSort({ column: 'role', direction: 'desc' }, 'rtt')).toEqual({ column: 'rtt', direction: 'asc' });
  });
});

describe('currentRates', () => {
  const withIngest = (traffic: RelayTraffic): MatrixState => ({
    ...state,
    remote_sites: { 'site-1': site('site-1', 'North', { ingest_traffic: traffic }) },
    stations: [],
  });
  const since = '2026-01-01T00:00:00Z';
  const ingest = (groups: ReturnType<typeof buildDiagnosticsGroups>, samples: Map<string, RateSample>, now: number) =>
    currentRates(groups, samples, now).get('site-site-1-ingest');

  it('gives 500.0 Kbps for 125,000 bytes over 2 s, — on the first rendering', () => {
    const samples = new Map<string, RateSample>();
    const t0 = 1_000_000;
    expect(ingest(buildDiagnosticsGroups(withIngest({ bytes_total: 1000, packets_total: 1, connected_since: since })), samples, t0)).toBeNull();
    const rate = ingest(
      buildDiagnosticsGroups(withIngest({ bytes_total: 126_000, packets_total: 9, connected_since: since })),
      samples,
      t0 + 2000,
    );
    expect(rate).toBe(500_000);
  });

  it('forgets a disconnected row, so its reconnection starts with —', () => {
    const samples = new Map<string, RateSample>();
    ingest(buildDiagnosticsGroups(withIngest({ bytes_total: 1000, packets_total: 1, connected_since: since })), samples, 0);
    expect(ingest(buildDiagnosticsGroups(withIngest({ ...idle, bytes_total: 1000 })), samples, 2000)).toBeNull();
    expect(samples.has('site-site-1-ingest')).toBe(false);
    expect(
      ingest(buildDiagnosticsGroups(withIngest({ bytes_total: 5000, packets_total: 1, connected_since: since })), samples, 4000),
    ).toBeNull();
  });
});
