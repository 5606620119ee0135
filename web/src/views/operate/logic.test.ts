import { describe, expect, it } from 'vitest';
import type { Destination, FeedSource, MatrixState, Preset } from '../../types';
import {
  DESTINATION_LABEL_HEIGHT,
  SOURCE_LABEL_HEIGHT,
  collectPresetRoutes,
  decideDrop,
  dragLabel,
  dropTargetLabel,
  MIN_THUMB_HEIGHT,
  accepts,
  collisionFor,
  failureReason,
  fitGrid,
  pointerFirstCollision,
  presetTooltip,
  singleOutputLook,
  sortPresets,
  stepTarget,
} from './logic';

describe('fitGrid', () => {
  // Width, height, tiles, label height -> columns, tile width, fits.
  it.each([
    ['no tiles: one full-width column', 700, 300, 0, 70, 1, 700, true],
    ['one tile fits in one wide column', 700, 600, 1, 70, 1, 700, true],
    // 1 column: 3 x (393.75 + 70) + 24 = 1415 > 500; 2 columns: 2 rows of 344 wide = 2 x 263.5 + 12 = 539 > 500;
    // 3 columns: one row of 225.33 wide = 196.75 ≤ 500.
    ['three slots side by side', 700, 500, 3, 70, 3, (700 - 24) / 3, true],
    ['two rows when one row is too narrow', 400, 600, 4, 70, 2, 194, true],
    ['source tiles carry their return zone', 700, 300, 3, 130, 3, (700 - 24) / 3, true],
    // Even 160 px tiles overflow: the last count tried, not fitting.
    ['too many tiles: the narrowest count that was tried', 700, 200, 12, 70, 4, (700 - 36) / 4, false],
    ['box narrower than one tile', 150, 900, 2, 70, 1, 150, false],
  ])('%s', (_, w, h, n, label, columns, width, fits) => {
    const fit = fitGrid(w, h, n, label);
    expect(fit.columns).toBe(columns);
    expect(fit.width).toBeCloseTo(width, 6);
    expect(fit.fits).toBe(fits);
  });

  it('counts the gap between rows and the label under the picture', () => {
    // Two rows of 200 px tiles: 2 x (112.5 + 130) + 12 = 497.
    expect(fitGrid(200, 497, 2, SOURCE_LABEL_HEIGHT)).toEqual({ columns: 1, width: 200, fits: true });
    // 2 x (112.5 + 70) + 12 = 377.
    expect(fitGrid(200, 377, 2, DESTINATION_LABEL_HEIGHT)).toEqual({ columns: 1, width: 200, fits: true });
  });

  // A box too low for tiles as wide as the columns: narrower tiles that all
  // show, rather than a scroll bar hiding the lower part of every tile.
  it.each([
    // One pixel short: (496 - 12) / 2 - 130 = 112 px of picture, 199.1 wide.
    ['one pixel short of two full-width rows', 200, 496, 2, SOURCE_LABEL_HEIGHT, 1, (112 * 16) / 9],
    ['one pixel short, destinations', 200, 376, 2, DESTINATION_LABEL_HEIGHT, 1, (112 * 16) / 9],
    // Four sites at 1280x720: one row of four, each as wide as 235 px of height allows.
    ['four sources in a low board', 1240, 235, 4, SOURCE_LABEL_HEIGHT, 4, ((235 - 130) * 16) / 9],
    // Six: still one row, the program output is not pushed onto a hidden second row.
    ['six sources in a low board', 1240, 235, 6, SOURCE_LABEL_HEIGHT, 6, ((235 - 130) * 16) / 9],
  ])('%s', (_, w, h, n, label, columns, width) => {
    const fit = fitGrid(w, h, n, label);
    expect(fit.fits).toBe(true);
    expect(fit.columns).toBe(columns);
    expect(fit.width).toBeCloseTo(width, 6);
    const rows = Math.ceil(n / columns);
    expect(rows * ((fit.width * 9) / 16 + label) + (rows - 1) * 12).toBeLessThanOrEqual(h + 1e-9);
  });

  // Too low even for the narrowest tiles (a banner above the board at
  // 1280x720): the pictures get lower so that every text still shows,
  // in as many columns as fit, for the fewest rows.
  it.each([
    // 130 px of label leave 89 px for the picture of a 160 px tile's 90.
    ['four sources one row high', 1240, 219, 4, SOURCE_LABEL_HEIGHT, 4, 89],
    // Destinations under a banner: 195 px for a row whose texts take 129.
    ['five destinations under a banner', 1240, 195, 5, 129, 5, 66],
    ['two rows in one column', 200, 400, 2, SOURCE_LABEL_HEIGHT, 1, 64],
    // Eight tiles of at least 160 px in 700 px: 4 columns, 2 rows of (260 - 12) / 2.
    ['two rows of four', 700, 260, 8, 70, 4, 54],
  ])('%s', (_, w, h, n, label, columns, thumb) => {
    const fit = fitGrid(w, h, n, label);
    expect(fit).toMatchObject({ fits: true, columns, thumbHeight: thumb });
    expect(fit.width).toBeGreaterThanOrEqual(160);
    const rows = Math.ceil(n / columns);
    expect(rows * (thumb + label) + (rows - 1) * 12).toBeLessThanOrEqual(h);
  });

  it('scrolls when even low pictures leave the texts no room', () => {
    expect(fitGrid(1240, 130 + MIN_THUMB_HEIGHT - 1, 4, SOURCE_LABEL_HEIGHT).fits).toBe(false);
    expect(fitGrid(1240, 130 + MIN_THUMB_HEIGHT, 4, SOURCE_LABEL_HEIGHT)).toMatchObject({
      fits: true,
      thumbHeight: MIN_THUMB_HEIGHT,
    });
    expect(fitGrid(200, 300, 2, SOURCE_LABEL_HEIGHT).fits).toBe(false);
  });
});

const idle = { bytes_total: 0, packets_total: 0, connected_since: null };
const diag = { reconnect_count: 0, last_connected: null, last_disconnected: null, last_error: null, last_error_at: null };
const site = (n: number, name: string) => ({
  id: `site-${n}`,
  name,
  index: n,
  status: 'Offline' as const,
  ingest_traffic: idle,
  return_traffic: idle,
  ingest_diagnostics: diag,
  return_diagnostics: diag,
  ingest_srt_stats: null,
  return_srt_stats: null,
});
const station = (n: number, name: string, protocol: 'Srt' | 'Rtmp', source: FeedSource = 'None') => ({
  id: `vmix-${n}`,
  name,
  index: n,
  host: '127.0.0.1',
  slot_base_port: null,
  protocol,
  source,
  slot_status: [],
  slot_traffic: [],
  program_out_connected: false,
  program_out_traffic: idle,
  dest_traffic: idle,
  slot_diagnostics: [],
  program_out_diagnostics: diag,
  slot_srt_stats: [],
  program_out_srt_stats: null,
});
const fromSite = (id: string): FeedSource => ({ RemoteSite: { site_id: id } });
const fromStation = (id: string): FeedSource => ({ StationProgramOut: { station_id: id } });

// North is on slot 1 of Studio A, a site since deleted on slot 2; the RTMP
// station carries Studio A's program output.
const state: MatrixState = {
  remote_sites: { 'site-1': site(1, 'North'), 'site-2': site(2, 'South') },
  stations: [station(1, 'Studio A', 'Srt'), station(2, 'Stream', 'Rtmp', fromStation('vmix-1'))],
  routes: { 'vmix-1:1': fromSite('site-1'), 'vmix-1:2': fromSite('site-9'), 'vmix-1:3': 'None' },
  return_routes: { 'site-1': fromStation('vmix-1'), 'site-2': 'None' },
  presets: {},
  gateway_addr: null,
};

describe('decideDrop', () => {
  it.each([
    ['a site onto an empty slot routes at once', 'site:site-2', 'slot:vmix-1:3',
      { kind: 'run', request: { call: 'setRoute', stationId: 'vmix-1', slot: 3, source: fromSite('site-2') } }],
    ['the same site again routes at once', 'site:site-1', 'slot:vmix-1:1',
      { kind: 'run', request: { call: 'setRoute', stationId: 'vmix-1', slot: 1, source: fromSite('site-1') } }],
    ['another site onto a routed slot asks first', 'site:site-2', 'slot:vmix-1:1',
      { kind: 'confirm', target: 'Slot 1 on Studio A', existing: 'North', replacement: 'South',
        request: { call: 'setRoute', stationId: 'vmix-1', slot: 1, source: fromSite('site-2') } }],
    ['a slot whose site is gone has no label: no question', 'site:site-2', 'slot:vmix-1:2',
      { kind: 'run', request: { call: 'setRoute', stationId: 'vmix-1', slot: 2, source: fromSite('site-2') } }],
    ['a program output onto its own slot goes to the gateway', 'station:vmix-1', 'slot:vmix-1:3',
      { kind: 'run', request: { call: 'setRoute', stationId: 'vmix-1', slot: 3, source: fromStation('vmix-1') } }],
    ['a program output replacing a site asks, with its label', 'station:vmix-1', 'slot:vmix-1:1',
      { kind: 'confirm', target: 'Slot 1 on Studio A', existing: 'North', replacement: 'Studio A program out',
        request: { call: 'setRoute', stationId: 'vmix-1', slot: 1, source: fromStation('vmix-1') } }],
    ['a site onto a single-input station that carries something asks', 'site:site-1', 'dest:vmix-2',
      { kind: 'confirm', target: 'Stream', existing: 'Studio A program out', replacement: 'North',
        request: { call: 'setDestinationSource', stationId: 'vmix-2', source: fromSite('site-1') } }],
    ['a program output onto its own single input does nothing', 'station:vmix-2', 'dest:vmix-2', { kind: 'none' }],
    ['a program output onto a return zone sets it without asking', 'station:vmix-2', 'return:site-1',
      { kind: 'run', request: { call: 'setReturnRoute', siteId: 'site-1', source: fromStation('vmix-2') } }],
    ['a site onto a return zone does nothing', 'site:site-2', 'return:site-1', { kind: 'none' }],
    ['a release outside every target does nothing', 'site:site-1', null, { kind: 'none' }],
  ])('%s', (_, dragged, target, expected) => {
    expect(decideDrop(state, dragged, target)).toEqual(expected);
  });

  it('names a deleted site by its id', () => {
    expect(decideDrop(state, 'site:site-7', 'slot:vmix-1:1')).toMatchObject({ kind: 'confirm', replacement: 'site-7' });
    expect(dragLabel(state, 'site:site-7')).toBe('site-7');
    expect(dragLabel(state, 'station:vmix-1')).toBe('Studio A');
  });

  it('offers a tile only the targets where a drop does something', () => {
    const offered = (dragged: string) =>
      ['return:site-1', 'return:site-2', 'slot:vmix-1:1', 'slot:vmix-1:3', 'dest:vmix-2'].filter((t) =>
        accepts(state, dragged, t),
      );
    expect(offered('site:site-1')).toEqual(['slot:vmix-1:1', 'slot:vmix-1:3', 'dest:vmix-2']);
    expect(offered('station:vmix-1')).toEqual([
      'return:site-1',
      'return:site-2',
      'slot:vmix-1:1',
      'slot:vmix-1:3',
      'dest:vmix-2',
    ]);
    expect(offered('station:vmix-2')).toEqual(['return:site-1', 'return:site-2', 'slot:vmix-1:1', 'slot:vmix-1:3']);
  });

  it('names every kind of target for screen readers', () => {
    expect(dropTargetLabel(state, 'slot:vmix-1:2')).toBe('Slot 2 on Studio A');
    expect(dropTargetLabel(state, 'dest:vmix-2')).toBe(state.stations[1].name);
    expect(dropTargetLabel(state, 'return:site-1')).toBe(`the return feed of ${state.remote_sites['site-1'].name}`);
    expect(dropTargetLabel(state, 'return:site-7')).toBe('the return feed of site-7');
  });
});

describe('presets', () => {
  it('saves slots fed by sites and the return routes that are set', () => {
    expect(collectPresetRoutes(state)).toEqual({
      actions: [
        ['site-1', { station_id: 'vmix-1', slot: 1 }],
        ['site-9', { station_id: 'vmix-1', slot: 2 }],
      ],
      return_actions: [['site-1', fromStation('vmix-1')]],
    });
  });

  it('saves no program-out slot, so return routes alone give no slot routes', () => {
    const onlyProgramOut = { ...state, routes: { 'vmix-1:1': fromStation('vmix-2'), 'vmix-1:2': 'None' as const } };
    expect(collectPresetRoutes(onlyProgramOut).actions).toEqual([]);
    expect(collectPresetRoutes(onlyProgramOut).return_actions).toHaveLength(1);
  });

  const preset = (name: string, actions: number, returns: number): Preset => ({
    id: `preset-${name}`,
    name,
    actions: Array.from({ length: actions }, () => ['site-1', { station_id: 'vmix-1', slot: 1 }]),
    return_actions: Array.from({ length: returns }, () => ['site-1', 'None']),
  });

  it.each([
    [1, 0, 'Apply "Morning" — 1 route'],
    [1, 1, 'Apply "Morning" — 2 routes'],
    [0, 0, 'Apply "Morning" — 0 routes'],
  ])('tooltip counts %i slot and %i return routes', (a, r, text) => {
    expect(presetTooltip(preset('Morning', a, r))).toBe(text);
  });

  it('lists presets by name', () => {
    const list = sortPresets({ x: preset('b', 1, 0), y: preset('A', 1, 0), z: preset('a', 1, 0) });
    expect(list.map((p) => p.name.toLowerCase())).toEqual(['a', 'a', 'b']);
  });
});

// A client rectangle as the drag-and-drop library measures it.
const rect = (left: number, top: number, width: number, height: number) => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

describe('pointerFirstCollision', () => {
  // A site's return zone (a strip of 220 x 32) with a slot right below it,
  // and a 238 x 241 tile held so that its lower part covers the slot.
  const zone = rect(10, 250, 220, 32);
  const slot = rect(10, 300, 238, 200);
  const targets = new Map<string, ReturnType<typeof rect>>([
    ['return:site-2', zone],
    ['slot:vmix-1:1', slot],
  ]);
  const detect = (held: ReturnType<typeof rect>, pointer: { x: number; y: number } | null, collide = pointerFirstCollision) =>
    collide({
      active: { id: 'site:site-1' } as never,
      collisionRect: held,
      droppableRects: targets as never,
      droppableContainers: [...targets.keys()].map((id) => ({ id, disabled: false })) as never,
      pointerCoordinates: pointer,
    }).map((c) => c.id);

  it.each([
    // Grabbed 30 px below the tile's top and released on the zone's centre.
    ['pointer on the return zone, tile mostly over the slot', rect(1, 236, 238, 241), { x: 120, y: 266 }, 'return:site-2'],
    // Grabbed near the bottom: the tile is mostly above the zone.
    ['pointer on the return zone, grabbed low', rect(1, 50, 238, 241), { x: 120, y: 266 }, 'return:site-2'],
    ['pointer on the slot', rect(1, 236, 238, 241), { x: 120, y: 400 }, 'slot:vmix-1:1'],
    // Over no target: the overlap decides, as before.
    ['pointer between targets, tile over the slot', rect(1, 290, 238, 241), { x: 240, y: 290 }, 'slot:vmix-1:1'],
    // Moved by keyboard: the tile's centre stands in for the pointer.
    ['no pointer, centre on the zone', rect(1, 266 - 120, 238, 241), null, 'return:site-2'],
  ])('%s', (_, held, pointer, want) => {
    expect(detect(held, pointer)[0]).toBe(want);
  });

  it('finds nothing when neither pointer nor tile touches a target', () => {
    expect(detect(rect(600, 600, 238, 241), { x: 700, y: 700 })).toEqual([]);
  });

  // A site's tile takes no return zone: with the pointer on one, it is over
  // nothing (not the slot its lower part covers); elsewhere, only targets
  // that take it count.
  it.each([
    ['pointer on a return zone that does not take it', rect(1, 236, 238, 241), { x: 120, y: 266 }, []],
    ['pointer on the slot', rect(1, 236, 238, 241), { x: 120, y: 400 }, ['slot:vmix-1:1']],
    ['pointer between targets, tile over both', rect(1, 200, 238, 241), { x: 240, y: 290 }, ['slot:vmix-1:1']],
  ])('a site tile, %s', (_, held, pointer, want) => {
    const sitesTake = collisionFor((_dragged, target) => !target.startsWith('return:'));
    expect(detect(held, pointer, sitesTake)).toEqual(want);
  });
});

describe('stepTarget', () => {
  // Two return zones in the sources row, three slots below, in reading order.
  const targets = ['return:site-1', 'return:site-2', 'slot:vmix-1:1', 'slot:vmix-1:2', 'slot:vmix-1:3'];
  it.each([
    ['just picked up, forward: the first target', null, 1, 'return:site-1'],
    ['just picked up, back: the last target', null, -1, 'slot:vmix-1:3'],
    ['along a row', 'return:site-1', 1, 'return:site-2'],
    ['from the end of a row to the next row', 'return:site-2', 1, 'slot:vmix-1:1'],
    ['back up a row', 'slot:vmix-1:1', -1, 'return:site-2'],
    ['past the last target round to the first', 'slot:vmix-1:3', 1, 'return:site-1'],
    ['from a target no longer offered: the first', 'dest:vmix-9', 1, 'return:site-1'],
  ] as const)('%s', (_, from, step, want) => {
    expect(stepTarget([...targets], from, step)).toBe(want);
  });

  it('stays put without targets', () => {
    expect(stepTarget([], null, 1)).toBeUndefined();
  });
});

describe('failureReason', () => {
  it.each([
    ['ffmpeg output to rtmp://10.0.0.9:1935 failed: Connection refused', 'Connection refused'],
    ['push call to 127.0.0.1:12011 failed: connection failed: Connection timeout', 'connection failed: Connection timeout'],
    ['UDP output for vmix-3 failed to open its socket: Too many open files', 'UDP output for vmix-3 failed to open its socket: Too many open files'],
  ])('%s', (error, shown) => {
    expect(failureReason(error)).toBe(shown);
  });
});

describe('singleOutputLook', () => {
  const since = '2026-01-01T10:00:00Z';
  const output = (protocol: Destination['protocol'], connected: boolean) =>
    ({
      protocol,
      dest_traffic: { bytes_total: connected ? 1000 : 0, packets_total: 0, connected_since: connected ? since : null },
    }) as Destination;
  it.each([
    ['UdpMpegTs', true, 'Live', 'Sending'],
    ['UdpMpegTs', false, 'Standby', 'Idle — nothing being sent'],
    ['Rtmp', true, 'Live', 'Sending'],
    ['Rtmp', false, 'Standby', 'Idle — nothing being sent'],
    ['Rist', false, 'Standby', 'Idle — nothing being sent'],
    ['Ndi', true, 'Live', 'Connected'],
    ['Ndi', false, 'Offline', 'Not connected'],
  ] as const)('%s sending %s', (protocol, connected, status, tooltip) => {
    expect(singleOutputLook(output(protocol, connected))).toEqual({ status, tooltip });
  });

  // A failure said after the output last started sending is one it has
  // not got over, while it still has something to send.
  const failed = '2026-01-01T10:05:00Z';
  const refused = 'ffmpeg output to rtmp://10.0.0.9:1935 failed: Connection refused';
  const rtmp = (over: Partial<Destination>) =>
    ({ ...output('Rtmp', false), source: fromSite('site-1'), ...over }) as Destination;
  const failures = (lastConnected: string | null) => ({
    ...diag,
    reconnect_count: lastConnected === null ? 0 : 1,
    last_connected: lastConnected,
    last_error: refused,
    last_error_at: failed,
  });
  it.each([
    ['never sent, failing', rtmp({ dest_diagnostics: failures(null) }), { status: 'Offline', tooltip: 'Not sending — retrying', error: refused }],
    ['failing since it last sent', rtmp({ dest_diagnostics: failures(since) }), { status: 'Offline', tooltip: 'Not sending — retrying', error: refused }],
    ['sent since it failed: idle', rtmp({ dest_diagnostics: failures('2026-01-01T10:06:00Z') }), { status: 'Standby', tooltip: 'Idle — nothing being sent' }],
    ['nothing routed: idle, whatever it said before', rtmp({ source: 'None', dest_diagnostics: failures(null) }), { status: 'Standby', tooltip: 'Idle — nothing being sent' }],
    ['sending again', rtmp({ ...output('Rtmp', true), source: fromSite('site-1'), dest_diagnostics: failures(null) }), { status: 'Live', tooltip: 'Sending' }],
    ['cleared, still sending the old feed',
      rtmp({ ...output('Rtmp', true), source: 'None', dest_feed: fromSite('site-1') }),
      { status: 'Live', tooltip: 'Sending', held: fromSite('site-1') }],
    ['cleared and failing on the old feed', rtmp({ source: 'None', dest_feed: fromSite('site-1'), dest_diagnostics: failures(null) }),
      { status: 'Offline', tooltip: 'Not sending — retrying', error: refused, held: fromSite('site-1') }],
    ['carrying what is routed: nothing held', rtmp({ dest_feed: fromSite('site-1') }), { status: 'Standby', tooltip: 'Idle — nothing being sent' }],
    ['NDI cleared, still showing the old feed', { ...output('Ndi', true), source: 'None', dest_feed: fromStation('vmix-1') } as Destination,
      { status: 'Live', tooltip: 'Connected', held: fromStation('vmix-1') }],
  ] as const)('%s', (_, station, look) => {
    expect(singleOutputLook(station)).toEqual(look);
  });
});
