// The routing desk's decisions, kept free of the page so they can be tested
// directly: how a grid fits its box, what a drop does, and what a preset saves.
import {
  pointerWithin,
  rectIntersection,
  type ClientRect,
  type CollisionDetection,
  type UniqueIdentifier,
} from '@dnd-kit/core';
import { parseRouteKey, resolveRouteLabel, routeKey, stationNameById } from '../../helpers';
import type { Destination, FeedSource, LinkStatus, MatrixState, Preset, PresetSlot } from '../../types';

export const MIN_TILE_WIDTH = 160;
export const GRID_GAP = 12;
export const SOURCE_LABEL_HEIGHT = 130;
export const DESTINATION_LABEL_HEIGHT = 70;

export interface GridFit {
  columns: number;
  width: number;
  fits: boolean;
}

// Before the first measurement a grid is one column of the minimum width.
export const UNMEASURED_FIT: GridFit = { columns: 1, width: MIN_TILE_WIDTH, fits: true };

// The fewest columns (so the largest tiles) with which all `count` tiles show
// in a box of width x height without scrolling. When the box is too low for
// tiles as wide as the columns allow, the tiles get narrower instead (never
// below the minimum): a board one pixel short of room would otherwise hide
// the lower part of every tile behind a scroll bar. `fits` is false when
// even the narrowest tiles overflow the box.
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
  return narrower ?? last;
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

// Which target a held tile is over. The target under the pointer wins: a
// return zone is a thin strip, and a big tile held over it overlaps the slot
// below more than the strip. Only with the pointer over no target does the
// tile's overlap decide. A tile moved by keyboard has no pointer: its centre
// stands in for it.
export const pointerFirstCollision: CollisionDetection = (args) => {
  const pointer: Coordinates = args.pointerCoordinates ?? {
    x: args.collisionRect.left + args.collisionRect.width / 2,
    y: args.collisionRect.top + args.collisionRect.height / 2,
  };
  const under = pointerWithin({ ...args, pointerCoordinates: pointer });
  return under.length > 0 ? under : rectIntersection(args);
};

const centre = (r: ClientRect): Coordinates => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
const contains = (r: ClientRect, p: Coordinates) =>
  p.x >= r.left && p.x <= r.left + r.width && p.y >= r.top && p.y <= r.top + r.height;

// Keyboard routing: each arrow press moves the held tile's centre onto the
// next target (right or down) or the previous one (left or up), in reading
// order; from outside every target, forward starts at the first and back at
// the last. Returns where the held tile's top left corner goes.
export function keyboardTargetStep(
  targets: { id: UniqueIdentifier; rect: ClientRect }[],
  held: ClientRect,
  step: 1 | -1,
): Coordinates | undefined {
  if (targets.length === 0) return undefined;
  const order = [...targets].sort((a, b) => a.rect.top - b.rect.top || a.rect.left - b.rect.left);
  const at = centre(held);
  const current = order.findIndex((t) => contains(t.rect, at));
  let next: number;
  if (current < 0) next = step === 1 ? 0 : order.length - 1;
  else next = (current + step + order.length) % order.length;
  const goal = centre(order[next].rect);
  return { x: held.left + goal.x - at.x, y: held.top + goal.y - at.y };
}

// How a station with one input shows on its tile. UDP, RTMP and RIST outputs
// keep no connection: the gateway counts what they send, so such a tile says
// whether the output is sending, never that a connection failed that nobody
// measured. The other single outputs (NDI) show their connection.
export function singleOutputLook(station: Destination): { status: LinkStatus; tooltip: string } {
  const active = station.dest_traffic.connected_since !== null;
  const protocol = station.protocol ?? 'Srt';
  if (protocol === 'UdpMpegTs' || protocol === 'Rtmp' || protocol === 'Rist') {
    return active ? { status: 'Live', tooltip: 'Sending' } : { status: 'Standby', tooltip: 'Idle — nothing being sent' };
  }
  return active ? { status: 'Live', tooltip: 'Connected' } : { status: 'Offline', tooltip: 'Not connected' };
}
