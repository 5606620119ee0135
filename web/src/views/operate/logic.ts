// The routing desk's decisions, kept free of the page so they can be tested
// directly: how a grid fits its box, what a drop does, and what a preset saves.
import { parseRouteKey, resolveRouteLabel, routeKey, stationNameById } from '../../helpers';
import type { FeedSource, MatrixState, Preset, PresetSlot } from '../../types';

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
// in a box of width x height without scrolling; `fits` is false when even
// the narrowest tiles overflow it.
export function fitGrid(width: number, height: number, count: number, labelHeight: number): GridFit {
  if (count <= 0) return { columns: 1, width, fits: true };
  let last: GridFit = { columns: 1, width, fits: false };
  for (let c = 1; c <= count; c++) {
    const w = (width - (c - 1) * GRID_GAP) / c;
    if (w < MIN_TILE_WIDTH) break;
    const rows = Math.ceil(count / c);
    const h = rows * ((w * 9) / 16 + labelHeight) + (rows - 1) * GRID_GAP;
    if (h <= height) return { columns: c, width: w, fits: true };
    last = { columns: c, width: w, fits: false };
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
