import { describe, expect, it } from 'vitest';
import { liveStateConnection, liveStateUrl, type LiveStateEnvironment } from './live';

class FakeSocket {
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  closed = false;
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({} as CloseEvent);
  }
  open() {
    this.onopen?.({} as Event);
  }
  send(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function fakeEnvironment() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const env: LiveStateEnvironment = {
    url: 'ws://gw/ws',
    open: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimeout: (fn, ms) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimeout: (h) => {
      (h as { cleared: boolean }).cleared = true;
    },
  };
  return { env, sockets, timers };
}

describe('liveStateConnection', () => {
  it('follows the page scheme', () => {
    expect(liveStateUrl({ protocol: 'https:', host: 'gw.example:8443' })).toBe('wss://gw.example:8443/ws');
    expect(liveStateUrl({ protocol: 'http:', host: '127.0.0.1:8080' })).toBe('ws://127.0.0.1:8080/ws');
  });

  it('replaces the state per message, skips bad JSON and reconnects 1 s after a close', () => {
    const { env, sockets, timers } = fakeEnvironment();
    const states: unknown[] = [];
    const connected: boolean[] = [];
    const stop = liveStateConnection({ onState: (s) => states.push(s), onConnected: (c) => connected.push(c) }, env);

    sockets[0].open();
    sockets[0].send('{"remote_sites":{}}');
    sockets[0].send('{not json');
    sockets[0].send('{"stations":[]}');
    expect(states).toEqual([{ remote_sites: {} }, { stations: [] }]);

    sockets[0].onerror?.({} as Event); // an error closes, the close schedules the retry
    expect(connected).toEqual([true, false]);
    expect(timers).toHaveLength(1);
    expect(timers[0].ms).toBe(1000);
    timers[0].fn();
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    expect(connected).toEqual([true, false, true]);

    stop();
    expect(sockets[1].closed).toBe(true);
    expect(timers).toHaveLength(1); // torn down: no retry
  });

  it('stopping while a retry waits cancels it', () => {
    const { env, sockets, timers } = fakeEnvironment();
    const stop = liveStateConnection({ onState: () => undefined, onConnected: () => undefined }, env);
    sockets[0].close();
    stop();
    expect(timers[0].cleared).toBe(true);
  });
});
