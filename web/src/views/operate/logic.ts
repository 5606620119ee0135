// The routing desk's decisions, kept free of the page so they can be tested
// directly: how a grid fits its box, what a drop does, and what a preset saves.
import { pointerWithin, rectIntersection, type CollisionDetection } from '@dnd-kit/core';
import { parseRouteKey, resolveRouteLabel, routeKey, stationNameById } from '../../helpers';
import type {
  Destination,
  EndpointDiagnosticsEntry,
  FeedSource,
  LinkStatus,
  MatrixState,
  Preset,
  PresetSlot,
} from '../../types';

export const MIN_TILE_WIDTH = 160;
export const GRID_GAP = 12;
export const SOURCE_LABEL_HEIGHT = 130;
export const DESTINATION_LABEL_HEIGHT = 70;

export interface GridFit {
  columns: number;
  width: number;
  fits: boolean;
  // Set when the pictures are drawn lower than 16:9 (in px, the picture
  // letterboxed within): the texts under them then still all show.
  thumbHeight?: number;
}

// The lowest a picture is drawn before the grid scrolls instead.
export const MIN_THUMB_HEIGHT = 36;

// Before the first measurement a grid is one column of the minimum width.
export const UNMEASURED_FIT: GridFit = { columns: 1, width: MIN_TILE_WIDTH, fits: true };

// The fewest columns (so the largest tiles) with which all `count` tiles show
// in a box of width x height without scrolling. When the box is too low for
// tiles as wide as the columns allow, the tiles get narrower instead (never
// below the minimum): a board one pixel short of room would otherwise hide
// the lower part of every tile behind a scroll bar. When even the narrowest
// tiles are too tall, their pictures get lower (never below
// MIN_THUMB_HEIGHT), so that the texts, which say what is routed where,
// still all show: a low window or a banner above the board costs picture,
// not words. `fits` is false when even that overflows the box.
export function fitGrid(width: number, height: number, count: number, labelHeight: number): GridFit {
  if (count <= 0) return { columns: 1, width, fits: true };
  let last: GridFit = { columns: 1, width, fits: false };
  let narrower: GridFit | null = null;
  for (let c = 1; c <= count; c++) {
    const w = (width - (c - 1) * GRID_GAP) / c;
    if (w < MIN_TILE_WIDTH) break;
    const rows = Math.ceil(count / c);
    const h = rows * ((w * 9) / 16 + labelHeight) + (rows - 1) * GRID_GAP;
    if (h <= height) return { columns: c, width: w, fits: true };
    last = { columns: c, width: w, fits: false };
    // The widest tile whose rows still fit the height.
    const tall = ((height - (rows - 1) * GRID_GAP) / rows - labelHeight) * (16 / 9);
    if (tall >= MIN_TILE_WIDTH && (narrower === null || tall > narrower.width)) {
      narrower = { columns: c, width: tall, fits: true };
    }
  }
  if (narrower !== null) return narrower;
  // As many columns as fit, for the fewest rows and so the highest pictures.
  const columns = Math.min(count, Math.floor((width + GRID_GAP) / (MIN_TILE_WIDTH + GRID_GAP)));
  if (columns >= 1) {
    const rows = Math.ceil(count / columns);
    const thumbHeight = Math.floor((height - (rows - 1) * GRID_GAP) / rows - labelHeight);
    if (thumbHeight >= MIN_THUMB_HEIGHT) {
      return { columns, width: (width - (columns - 1) * GRID_GAP) / columns, fits: true, thumbHeight };
    }
  }
  return last;
}

// Drag and drop identifiers.
export const siteDragId = (siteId: string) => `site:${siteId}`;
export const stationDragId = (stationId: string) => `station:${stationId}`;
export const slotDropId = (stationId: string, slot: number) => `slot:${routeKey(stationId, slot)}`;
export const destDropId = (stationId: string) => `dest:${stationId}`;
export const returnDropId = (siteId: string) => `return:${siteId}`;

function splitId(id: string): [string, string] {
  const colon = id.indexOf(':');
  return colon < 0 ? [id, ''] : [id.slice(0, colon), id.slice(colon + 1)];
}

// The label the drag shows under the pointer.
export function dragLabel(state: MatrixState, dragged: string): string {
  const [kind, id] = splitId(dragged);
  if (kind === 'site') return state.remote_sites[id]?.name ?? id;
  return stationNameById(state, id);
}

// A drop target in words, for what a screen reader says while a tile moves
// from target to target.
export function dropTargetLabel(state: MatrixState, target: string): string {
  const [kind, id] = splitId(target);
  if (kind === 'slot') {
    const { stationId, slot } = parseRouteKey(id);
    return `Slot ${slot} on ${stationNameById(state, stationId)}`;
  }
  if (kind === 'dest') return stationNameById(state, id);
  if (kind === 'return') return `the return feed of ${state.remote_sites[id]?.name ?? id}`;
  return target;
}

export type RouteRequest =
  | { call: 'setRoute'; stationId: string; slot: number; source: FeedSource }
  | { call: 'setDestinationSource'; stationId: string; source: FeedSource }
  | { call: 'setReturnRoute'; siteId: string; source: FeedSource };

export type DropDecision =
  | { kind: 'none' }
  | { kind: 'run'; request: RouteRequest }
  | { kind: 'confirm'; target: string; existing: string; replacement: string; request: RouteRequest };

const sameSource = (a: FeedSource | undefined, b: FeedSource) => JSON.stringify(a ?? 'None') === JSON.stringify(b);

// Asks before replacing a different source that still has a name; anything
// else runs at once.
function replaceOrRun(
  state: MatrixState,
  existing: FeedSource | undefined,
  source: FeedSource,
  target: string,
  replacement: string,
  request: RouteRequest,
): DropDecision {
  const existingLabel = resolveRouteLabel(state, existing);
  if (existingLabel !== undefined && !sameSource(existing, source)) {
    return { kind: 'confirm', target, existing: existingLabel, replacement, request };
  }
  return { kind: 'run', request };
}

// What releasing the dragged tile over a drop target asks of the gateway.
// Loops and a source used twice on one station are the gateway's to refuse.
export function decideDrop(state: MatrixState, dragged: string, target: string | null): DropDecision {
  if (target === null) return { kind: 'none' };
  const [from, fromId] = splitId(dragged);
  const [to, toId] = splitId(target);
  let source: FeedSource;
  let replacement: string;
  if (from === 'site') {
    source = { RemoteSite: { site_id: fromId } };
    replacement = state.remote_sites[fromId]?.name ?? fromId;
  } else if (from === 'station') {
    source = { StationProgramOut: { station_id: fromId } };
    replacement = `${stationNameById(state, fromId)} program out`;
  } else {
    return { kind: 'none' };
  }

  if (to === 'slot') {
    const { stationId, slot } = parseRouteKey(toId);
    const request: RouteRequest = { call: 'setRoute', stationId, slot, source };
    const targetLabel = `Slot ${slot} on ${stationNameById(state, stationId)}`;
    return replaceOrRun(state, state.routes[routeKey(stationId, slot)], source, targetLabel, replacement, request);
  }
  if (to === 'dest') {
    if (from === 'station' && fromId === toId) return { kind: 'none' };
    const station = state.stations.find((s) => s.id === toId);
    const request: RouteRequest = { call: 'setDestinationSource', stationId: toId, source };
    return replaceOrRun(state, station?.source, source, stationNameById(state, toId), replacement, request);
  }
  if (to === 'return' && from === 'station') {
    return { kind: 'run', request: { call: 'setReturnRoute', siteId: toId, source } };
  }
  return { kind: 'none' };
}

// Whether the target takes the dragged tile: only targets where a drop does
// something are offered (a site's tile is no return feed).
export function accepts(state: MatrixState, dragged: string, target: string): boolean {
  return decideDrop(state, dragged, target).kind !== 'none';
}

// The routing a preset saves: slots fed by a site, and every return route
// that is set. Slots fed by a program output are not saved.
export function collectPresetRoutes(state: MatrixState): Pick<Preset, 'actions' | 'return_actions'> {
  const actions: [string, PresetSlot][] = [];
  for (const [key, source] of Object.entries(state.routes)) {
    if (source !== 'None' && 'RemoteSite' in source) {
      const { stationId, slot } = parseRouteKey(key);
      actions.push([source.RemoteSite.site_id, { station_id: stationId, slot }]);
    }
  }
  const returnActions: [string, FeedSource][] = [];
  for (const [siteId, source] of Object.entries(state.return_routes)) {
    if (source !== 'None') returnActions.push([siteId, source]);
  }
  return { actions, return_actions: returnActions };
}

export function presetTooltip(preset: Preset): string {
  const count = (preset.actions?.length ?? 0) + (preset.return_actions?.length ?? 0);
  return `Apply "${preset.name}" — ${count} route${count === 1 ? '' : 's'}`;
}

export function sortPresets(presets: Record<string, Preset>): Preset[] {
  return Object.values(presets).sort((a, b) => a.name.localeCompare(b.name));
}

interface Coordinates {
  x: number;
  y: number;
}

// Which target a held tile is over, among those that take it. The target
// under the pointer wins: a return zone is a thin strip, and a big tile held
// over it overlaps the slot below more than the strip; a pointer over a
// target that does not take the tile is over nothing, so that target never
// lights up and the drop does nothing. Only with the pointer over no target
// does the tile's overlap decide. Without a pointer, the tile's centre stands
// in for it.
export function collisionFor(takes: (dragged: string, target: string) => boolean): CollisionDetection {
  return (args) => {
    const dragged = String(args.active.id);
    const taking = args.droppableContainers.filter((c) => takes(dragged, String(c.id)));
    const pointer: Coordinates = args.pointerCoordinates ?? {
      x: args.collisionRect.left + args.collisionRect.width / 2,
      y: args.collisionRect.top + args.collisionRect.height / 2,
    };
    const under = pointerWithin({ ...args, pointerCoordinates: pointer });
    if (under.length > 0) {
      const taken = new Set(taking.map((c) => c.id));
      return under.filter((c) => taken.has(c.id));
    }
    return rectIntersection({ ...args, droppableContainers: taking });
  };
}

// The same for a board whose every target takes every tile.
export const pointerFirstCollision: CollisionDetection = collisionFor(() => true);

// Keyboard routing: each arrow press moves the held tile to the next target
// (right or down) or the previous one (left or up) in the board's reading
// order, round from the last to the first; picked up, it is over no target,
// and forward starts at the first, back at the last.
export function stepTarget(targets: string[], current: string | null, step: 1 | -1): string | undefined {
  if (targets.length === 0) return undefined;
  const at = current === null ? -1 : targets.indexOf(current);
  if (at < 0) return step === 1 ? targets[0] : targets[targets.length - 1];
  return targets[(at + step + targets.length) % targets.length];
}

const time = (t: string | null | undefined) => (t === null || t === undefined ? Number.NaN : Date.parse(t));

// Whether an output's last failure came after it last started sending: a
// failure it has not got over.
function failingSince(d: EndpointDiagnosticsEntry | undefined): boolean {
  if (d === undefined || d.last_error === null || d.last_error_at === null) return false;
  const connected = time(d.last_connected);
  return Number.isNaN(connected) || time(d.last_error_at) >= connected;
}

export interface SingleOutputLook {
  status: LinkStatus;
  tooltip: string;
  // Why it cannot send, while it keeps trying.
  error?: string;
  // The feed it still carries, which is no longer the one routed to it.
  held?: FeedSource;
}

// How a station with one input shows on its tile. UDP, RTMP and RIST outputs
// keep no connection: the gateway counts what they send, so such a tile says
// whether the output is sending, idle, or failing to send (and why), never
// that a connection failed that nobody measured. The other single outputs
// (NDI) show their connection. An RTMP, RIST or NDI output whose route was
// cleared goes on with the feed it had: `held` names it.
export function singleOutputLook(station: Destination): SingleOutputLook {
  const active = station.dest_traffic.connected_since !== null;
  const protocol = station.protocol ?? 'Srt';
  const routed = station.source ?? 'None';
  const carried = station.dest_feed ?? 'None';
  const held = carried !== 'None' && !sameSource(routed, carried) ? carried : undefined;
  let look: SingleOutputLook;
  if (protocol === 'UdpMpegTs' || protocol === 'Rtmp' || protocol === 'Rist') {
    const trying = routed !== 'None' || held !== undefined;
    if (active) look = { status: 'Live', tooltip: 'Sending' };
    else if (trying && failingSince(station.dest_diagnostics)) {
      look = { status: 'Offline', tooltip: 'Not sending — retrying', error: station.dest_diagnostics?.last_error ?? '' };
    } else look = { status: 'Standby', tooltip: 'Idle — nothing being sent' };
  } else {
    look = active ? { status: 'Live', tooltip: 'Connected' } : { status: 'Offline', tooltip: 'Not connected' };
  }
  return held === undefined ? look : { ...look, held };
}

// What a tile has room for of a relay's error: the reason after "... failed: "
// (the tile already says which destination it is); the whole text otherwise.
export function failureReason(error: string): string {
  const at = error.indexOf(' failed: ');
  return at < 0 ? error : error.slice(at + ' failed: '.length);
}

// The words a tile says while the slate is on air in place of its feed.
export const SLATE_ON_AIR = 'slate on air';
