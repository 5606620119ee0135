// Ports, keys and labels shared by the views.
import type { Destination, FeedSource, LinkStatus, MatrixState } from './records';

export const STATUS_COLORS: Record<LinkStatus, string> = {
  Offline: '#e05252',
  Standby: '#d9a441',
  Live: '#3fae52',
};

export const RETURN_PORT = 5000;

export function ingestPort(index: number): number {
  return 5000 + index;
}

export function returnStreamId(index: number): string {
  return `return_site_${index}`;
}

export function slotPort(station: Pick<Destination, 'index' | 'slot_base_port'>, slot: number): number {
  if (station.slot_base_port === null || station.slot_base_port === undefined) {
    return 12000 + 10 * station.index + slot;
  }
  return station.slot_base_port + slot - 1;
}

export function routeKey(stationId: string, slot: number): string {
  return `${stationId}:${slot}`;
}

export function parseRouteKey(key: string): { stationId: string; slot: number } {
  const colon = key.indexOf(':');
  if (colon < 0) return { stationId: key, slot: Number.NaN };
  return { stationId: key.slice(0, colon), slot: Number(key.slice(colon + 1)) };
}

export function thumbnailUrl(id: string, t: number): string {
  return `/api/thumbnails/${encodeURIComponent(id)}?t=${t}`;
}

export function feedSourceId(source: FeedSource | null | undefined): string | undefined {
  if (source === undefined || source === null || source === 'None') return undefined;
  if ('RemoteSite' in source) return source.RemoteSite.site_id;
  if ('StationProgramOut' in source) return source.StationProgramOut.station_id;
  return undefined;
}

export function stationNameById(state: MatrixState | null, id: string): string {
  return state?.stations.find((s) => s.id === id)?.name ?? id;
}

export function resolveRouteLabel(state: MatrixState | null, source: FeedSource | null | undefined): string | undefined {
  if (source === undefined || source === null || source === 'None') return undefined;
  if ('RemoteSite' in source) return state?.remote_sites[source.RemoteSite.site_id]?.name;
  if ('StationProgramOut' in source) return `${stationNameById(state, source.StationProgramOut.station_id)} program out`;
  return undefined;
}
