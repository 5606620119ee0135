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

// A fetch of the state that the test answers when it likes.
interface PendingFetch {
  resolve(state: unknown): void;
  reject(failure: Error): void;
}

function fakeEnvironment() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number; cleared: boolean; fired: boolean }[] = [];
  const fetches: PendingFetch[] = [];
  const env: LiveStateEnvironment = {
    url: 'ws://gw/ws',
    open: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimeout: (fn, ms) => {
      const t = { fn, ms, cleared: false, fired: false };
      t.fn = () => {
        t.fired = true;
        fn();
      };
      timers.push(t);
      return t;
    },
    clearTimeout: (h) => {
      (h as { cleared: boolean }).cleared = true;
    },
    fetchState: () =>
      new Promise((resolve, reject) => {
        fetches.push({ resolve: resolve as (state: unknown) => void, reject });
      }),
  };
  // The timers still due, by delay.
  const due = (ms: number) => timers.filter((t) => t.ms === ms && !t.cleared && !t.fired);
  return { env, sockets, timers, fetches, due };
}

// Lets the answers of settled fetches reach the connection.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

function recorder() {
  const states: [unknown, string][] = [];
  const connected: boolean[] = [];
  let pollFailures = 0;
  return {
    states,
    connected,
    pollFailures: () => pollFailures,
    handlers: {
      onState: (s: unknown, source: string) => states.push([s, source]),
      onConnected: (c: boolean) => connected.push(c),
      onPollFailed: () => {
        pollFailures++;
      },
    },
  };
}

describe('liveStateConnection', () => {
  it('follows the page scheme', () => {
    expect(liveStateUrl({ protocol: 'https:', host: 'gw.example:8443' })).toBe('wss://gw.example:8443/ws');
    expect(liveStateUrl({ protocol: 'http:', host: '127.0.0.1:8080' })).toBe('ws://127.0.0.1:8080/ws');
  });

  it('replaces the state per message, skips bad JSON and reconnects 1 s after a close', () => {
    const { env, sockets, due } = fakeEnvironment();
    const r = recorder();
    const stop = liveStateConnection(r.handlers, env);

    sockets[0].open();
    sockets[0].send('{"remote_sites":{}}');
    sockets[0].send('{not json');
    sockets[0].send('{"stations":[]}');
    expect(r.states).toEqual([
      [{ remote_sites: {} }, 'live'],
      [{ stations: [] }, 'live'],
    ]);

    sockets[0].onerror?.({} as Event); // an error closes, the close schedules the retry
    expect(r.connected).toEqual([true, false]);
    expect(due(1000)).toHaveLength(1);
    due(1000)[0].fn();
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    expect(r.connected).toEqual([true, false, true]);

    stop();
    expect(sockets[1].closed).toBe(true);
    expect(due(1000)).toHaveLength(0); // torn down: no retry
    expect(due(2000)).toHaveLength(0); // nor polling
  });

  it('stopping while a retry waits cancels it and the polling', () => {
    const { env, sockets, timers } = fakeEnvironment();
    const stop = liveStateConnection(recorder().handlers, env);
    sockets[0].close();
    stop();
    expect(timers.every((t) => t.cleared || t.fired)).toBe(true);
  });

  it('fetches the state every 2 s while the websocket is refused, until it brings the state', async () => {
    const { env, sockets, fetches, due } = fakeEnvironment();
    const r = recorder();
    const stop = liveStateConnection(r.handlers, env);
    // Refused: the socket never opens, so nothing was connected to drop.
    sockets[0].close();
    expect(r.connected).toEqual([]);
    expect(fetches).toHaveLength(1); // at once
    fetches[0].resolve({ n: 1 });
    await settled();
    expect(r.states).toEqual([[{ n: 1 }, 'polled']]);

    // The next one 2 s later; a failed fetch is said, the one after shows again.
    due(2000)[0].fn();
    fetches[1].reject(new Error('Failed to fetch'));
    await settled();
    expect(r.pollFailures()).toBe(1);
    due(2000)[0].fn();
    // A fetch still waiting skips a turn instead of piling up.
    due(2000)[0].fn();
    expect(fetches).toHaveLength(3);

    // Meanwhile the websocket is retried every second, and once it brings a
    // state the polling stops; the late fetch is dropped.
    due(1000)[0].fn();
    sockets[1].open();
    sockets[1].send('{"n":3}');
    fetches[2].resolve({ n: 2 });
    await settled();
    expect(r.states).toEqual([
      [{ n: 1 }, 'polled'],
      [{ n: 3 }, 'live'],
    ]);
    expect(due(2000)).toHaveLength(0);

    // A websocket that cannot be kept: polling again from its close.
    sockets[1].close();
    expect(r.connected).toEqual([true, false]);
    expect(fetches).toHaveLength(4);
    stop();
  });
});
