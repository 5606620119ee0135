import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, ApiRequestError } from './api';

interface Sent {
  url: string;
  method: string;
  headers?: Record<string, string>;
  body?: unknown;
}

function answer(status: number, statusText: string, body = '', type = '') {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, method: init.method ?? 'GET', headers: init.headers as Record<string, string>, body: init.body });
    return new Response(status === 204 ? null : body, {
      status,
      statusText,
      headers: type ? { 'content-type': type } : {},
    });
  });
  return sent;
}

afterEach(() => vi.unstubAllGlobals());

describe('apiRequest', () => {
  it('sends JSON bodies with their type, undefined members left out, ids as one component', async () => {
    const sent = answer(204, 'No Content');
    await expect(api.setRoute('vmix-1', 2, 'None')).resolves.toBeUndefined();
    await api.addSite('North', undefined, null);
    await api.removeSite('a/b c');
    await api.setDestinationSource('vmix/1', { RemoteSite: { site_id: 'site-1' } });
    expect(sent[0]).toEqual({
      url: '/api/route',
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: '{"station_id":"vmix-1","slot":2,"source":"None"}',
    });
    expect(sent[1].body).toBe('{"name":"North","ndi_source_name":null}');
    expect(sent[2]).toMatchObject({ url: '/api/sites/a%2Fb%20c', method: 'DELETE', headers: undefined });
    expect(sent[3]).toMatchObject({ url: '/api/stations/vmix%2F1/source', body: '{"RemoteSite":{"site_id":"site-1"}}' });
  });

  it('sends the slate picture with its own type', async () => {
    const sent = answer(204, 'No Content');
    await api.uploadSlateImage(new Blob([new Uint8Array([1, 2])], { type: 'image/png' }));
    await api.uploadSlateImage(new Blob([new Uint8Array([1, 2])]));
    expect(sent.map((s) => s.headers)).toEqual([
      { 'content-type': 'image/png' },
      { 'content-type': 'application/octet-stream' },
    ]);
  });

  it('yields the JSON of other 2xx replies', async () => {
    answer(200, 'OK', '{"version":"1.2.3","authors":"x","build_tag":"unknown"}', 'application/json');
    await expect(api.getVersion()).resolves.toEqual({ version: '1.2.3', authors: 'x', build_tag: 'unknown' });
  });

  it.each([
    [409, 'Conflict', '{"error":"routing would create a cycle"}', '409 routing would create a cycle'],
    [404, 'Not Found', '', '404 Not Found'],
    [422, 'Unprocessable Entity', 'Failed to deserialize the JSON body', '422 Unprocessable Entity'],
    [415, 'Unsupported Media Type', 'Expected request with `Content-Type: application/json`', '415 Unsupported Media Type'],
    [500, 'Internal Server Error', '{"error":42}', '500 Internal Server Error'],
    [400, 'Bad Request', '"just a string"', '400 Bad Request'],
  ])('a %d reply fails as "%s"', async (status, reason, body, message) => {
    answer(status, reason, body);
    const failure = await api.getEvents().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiRequestError);
    expect((failure as ApiRequestError).message).toBe(message);
    expect((failure as ApiRequestError).status).toBe(status);
  });

  it('passes on the browser\'s own failure when nothing could be sent', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(api.getEvents()).rejects.toThrow('Failed to fetch');
  });
});
