// The live state: one websocket to /ws whose every message is the whole
// state. The page never sends on it. While it is down (refused because the
// gateway's live connections are taken, or dropped) the page fetches the
// state by HTTP every couple of seconds, so the board still shows what is
// on air, until the websocket brings the state again.
import { api } from './api';
import { RECONNECT_DELAY_MS, STATE_POLL_INTERVAL_MS } from './settings';
import type { MatrixState } from './types';

export function liveStateUrl(location: { protocol: string; host: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

// Where a state came from: the websocket, or a fetch while it was down.
export type StateSource = 'live' | 'polled';

export interface LiveStateHandlers {
  onState(state: MatrixState, source: StateSource): void;
  // Told when the websocket opens, and when an open one closes.
  onConnected(connected: boolean): void;
  // A fetch of the state failed while the websocket was down.
  onPollFailed(): void;
}

interface SocketLike {
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  close(): void;
}

export interface LiveStateEnvironment {
  url: string;
  open(url: string): SocketLike;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  fetchState(): Promise<MatrixState>;
}

function browserEnvironment(): LiveStateEnvironment {
  return {
    url: liveStateUrl(window.location),
    open: (url) => new WebSocket(url),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    fetchState: () => api.getState(),
  };
}

// Connects and keeps reconnecting 1 s after every close, and fetches the
// state every 2 s from the first close until the websocket's next message,
// until the returned function is called.
export function liveStateConnection(
  handlers: LiveStateHandlers,
  env: LiveStateEnvironment = browserEnvironment(),
): () => void {
  let stopped = false;
  let socket: SocketLike | null = null;
  let retry: unknown = null;
  // The next fetch while polling; null while the websocket brings the state.
  let poller: unknown = null;
  let fetching = false;
  // A fetch answered after its round of polling ended is dropped: the
  // websocket's state is newer.
  let round = 0;

  const poll = () => {
    poller = env.setTimeout(poll, STATE_POLL_INTERVAL_MS);
    if (fetching) return;
    fetching = true;
    const mine = round;
    env.fetchState().then(
      (state) => {
        fetching = false;
        if (mine === round) handlers.onState(state, 'polled');
      },
      () => {
        fetching = false;
        if (mine === round) handlers.onPollFailed();
      },
    );
  };
  const startPolling = () => {
    if (poller === null && !stopped) poll();
  };
  const stopPolling = () => {
    if (poller === null) return;
    env.clearTimeout(poller);
    poller = null;
    round++;
  };

  const connect = () => {
    retry = null;
    const ws = env.open(env.url);
    socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      handlers.onConnected(true);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let state: MatrixState;
      try {
        state = JSON.parse(ev.data) as MatrixState;
      } catch {
        return; // a malformed message is skipped
      }
      stopPolling();
      handlers.onState(state, 'live');
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      if (opened) handlers.onConnected(false);
      if (stopped) return;
      retry = env.setTimeout(connect, RECONNECT_DELAY_MS);
      startPolling();
    };
  };

  connect();
  return () => {
    stopped = true;
    if (retry !== null) env.clearTimeout(retry);
    stopPolling();
    const ws = socket;
    socket = null;
    ws?.close();
  };
}
