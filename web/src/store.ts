// The shell's state for the life of the page, shared by the frame and the
// views, and the action runner that feeds the error banner.
import { useSyncExternalStore } from 'react';
import type { MatrixState, UpdateCheckResponse } from './records';

export type View = 'operate' | 'diagnostics' | 'events' | 'peplink' | 'setup' | 'help' | 'about';

export interface PendingReplacement {
  target: string;
  existing: string;
  replacement: string;
  action: () => Promise<unknown>;
}

export interface ShellState {
  live: MatrixState | null;
  // When the live state arrived (ms since 1970), and whether it is left over
  // from a connection that has since closed: it is still shown, as the last
  // picture, until the next connection's first message replaces it.
  liveAt: number | null;
  liveStale: boolean;
  // Whether the state shown was fetched by HTTP while the live connection
  // is down (refused or dropped), rather than pushed over it.
  polled: boolean;
  connected: boolean;
  view: View;
  errorText: string | null;
  pendingReplacement: PendingReplacement | null;
  destinationFilter: string | null;
  dragLabel: string | null;
  updateInfo: UpdateCheckResponse | null;
  peplinkDeviceNames: Record<string, string>;
}

const initial: ShellState = {
  live: null,
  liveAt: null,
  liveStale: false,
  polled: false,
  connected: false,
  view: 'operate',
  errorText: null,
  pendingReplacement: null,
  destinationFilter: null,
  dragLabel: null,
  updateInfo: null,
  peplinkDeviceNames: {},
};

let current: ShellState = initial;
const listeners = new Set<() => void>();

export function getShell(): ShellState {
  return current;
}

export function setShell(change: Partial<ShellState>): void {
  current = { ...current, ...change };
  for (const l of listeners) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useShell<T>(select: (s: ShellState) => T): T {
  return useSyncExternalStore(subscribe, () => select(current));
}

// What a failed call says: the API client's "{status} {text}", or the
// browser's own message for a request that could not be sent.
export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// Runs an API call: success clears the banner, failure shows its message.
// Never throws; gives the failure's message (null on success), so that the
// control that made the call can show it beside itself as well.
export async function runAction(action: () => Promise<unknown>): Promise<string | null> {
  try {
    await action();
    setShell({ errorText: null });
    return null;
  } catch (failure) {
    const text = messageOf(failure);
    setShell({ errorText: text });
    return text;
  }
}
