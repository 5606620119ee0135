// The live state: one websocket to /ws whose every message is the whole
// state. The page never sends on it and never fetches the state by HTTP.
import { RECONNECT_DELAY_MS } from './settings';
import type { MatrixState } from './types';

export function liveStateUrl(location: { protocol: string; host: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

export interface LiveStateHandlers {
  onState(state: MatrixState): void;
  onConnected(connected: boolean): void;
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
}

function browserEnvironment(): LiveStateEnvironment {
  return {
    url: liveStateUrl(window.location),
    open: (url) => new WebSocket(url),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
  };
}

// Connects and keeps reconnecting 1 s after every close until the returned
// function is called.
export function liveStateConnection(
  handlers: LiveStateHandlers,
  env: LiveStateEnvironment = browserEnvironment(),
): () => void {
  let stopped = false;
  let socket: SocketLike | null = null;
  let retry: unknown = null;

  const connect = () => {
    retry = null;
    const ws = env.open(env.url);
    socket = ws;
    ws.onopen = () => handlers.onConnected(true);
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let state: MatrixState;
      try {
        state = JSON.parse(ev.data) as MatrixState;
      } catch {
        return; // a malformed message is skipped
      }
      handlers.onState(state);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      handlers.onConnected(false);
      if (!stopped) retry = env.setTimeout(connect, RECONNECT_DELAY_MS);
    };
  };

  connect();
  return () => {
    stopped = true;
    if (retry !== null) env.clearTimeout(retry);
    const ws = socket;
    socket = null;
    ws?.close();
  };
}
