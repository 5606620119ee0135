import { describe, expect, it } from 'vitest';
import {
  feedSourceId,
  ingestPort,
  parseRouteKey,
  resolveRouteLabel,
  returnStreamId,
  routeKey,
  slotPort,
  stationNameById,
  thumbnailUrl,
} from './helpers';
import type { MatrixState } from './records';

const state = {
  remote_sites: { 'site-1': { id: 'site-1', name: 'North field' } },
  stations: [{ id: 'vmix-1', name: 'Studio A' }],
  routes: {},
  return_routes: {},
  presets: {},
  gateway_addr: null,
} as unknown as MatrixState;

describe('ports and keys', () => {
  it('slotPort uses the station index without a base port, else counts from the base', () => {
    expect([1, 2, 3].map((s) => slotPort({ index: 2, slot_base_port: null }, s))).toEqual([12021, 12022, 12023]);
    expect([1, 2, 3].map((s) => slotPort({ index: 2, slot_base_port: 9000 }, s))).toEqual([9000, 9001, 9002]);
  });

  it('ingest port and return stream id follow the site index', () => {
    expect(ingestPort(3)).toBe(5003);
    expect(returnStreamId(3)).toBe('return_site_3');
  });

  it('route keys split at the first colon', () => {
    expect(routeKey('vmix-2', 3)).toBe('vmix-2:3');
    expect(parseRouteKey('vmix-2:3')).toEqual({ stationId: 'vmix-2', slot: 3 });
    expect(parseRouteKey('a:b:2').stationId).toBe('a');
  });

  it('thumbnail addresses encode the id as one component', () => {
    expect(thumbnailUrl('site-1', 42)).toBe('/api/thumbnails/site-1?t=42');
    expect(thumbnailUrl('a/b?c', 1)).toBe('/api/thumbnails/a%2Fb%3Fc?t=1');
  });
});

describe('feed sources and labels', () => {
  it.each([
    ['None', undefined, undefined],
    [undefined, undefined, undefined],
    [{ RemoteSite: { site_id: 'site-1' } }, 'site-1', 'North field'],
    [{ RemoteSite: { site_id: 'site-9' } }, 'site-9', undefined],
    [{ StationProgramOut: { station_id: 'vmix-1' } }, 'vmix-1', 'Studio A program out'],
    [{ StationProgramOut: { station_id: 'vmix-7' } }, 'vmix-7', 'vmix-7 program out'],
  ] as const)('%j', (source, id, label) => {
    expect(feedSourceId(source)).toBe(id);
    expect(resolveRouteLabel(state, source)).toBe(label);
  });

  it('stationNameById falls back to the id', () => {
    expect(stationNameById(state, 'vmix-1')).toBe('Studio A');
    expect(stationNameById(state, 'vmix-4')).toBe('vmix-4');
  });
});
