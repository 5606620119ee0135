// What the Setup forms send, decided from the text in their inputs.
import type { Protocol } from '../../records';

// The highest first slot port that still leaves room for slots 2 and 3.
export const MAX_SLOT_BASE_PORT = 65533;
export const SLOT_PORT_ERROR = `Slot 1 port must be a whole number from 1 to ${MAX_SLOT_BASE_PORT}.`;
export const LATENCY_ERROR = 'SRT latency must be a whole number of milliseconds.';

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

// The first slot port, refused unless slots 1 to 3 all get a real port.
export function parseSlotPort(text: string): Parsed<number> {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return { ok: false, error: SLOT_PORT_ERROR };
  const port = Number(t);
  if (port < 1 || port > MAX_SLOT_BASE_PORT) return { ok: false, error: SLOT_PORT_ERROR };
  return { ok: true, value: port };
}

// Empty means the default latency.
export function parseLatency(text: string): Parsed<number | null> {
  const t = text.trim();
  if (t === '') return { ok: true, value: null };
  if (!/^\d+$/.test(t) || Number(t) > 4294967295) return { ok: false, error: LATENCY_ERROR };
  return { ok: true, value: Number(t) };
}

// Empty (or blanks only) means no passphrase.
export function passphraseValue(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

export const needsDestPort = (p: Protocol) => p === 'UdpMpegTs' || p === 'Rtmp' || p === 'Rist';

export interface AddDestinationInputs {
  name: string;
  host: string;
  protocol: Protocol;
  port: string;
  path: string;
  ndiName: string;
}

export interface AddDestinationCall {
  name: string;
  host: string;
  protocol: Protocol;
  destPort?: number;
  destPath?: string;
  ndiOutputName?: string;
}

// The add-destination request, or null when the form is not complete: a
// member the protocol does not use is left out, not sent empty.
export function addDestinationCall(f: AddDestinationInputs): AddDestinationCall | null {
  const name = f.name.trim();
  const host = f.host.trim();
  if (name === '' || host === '') return null;
  const call: AddDestinationCall = { name, host, protocol: f.protocol };
  if (needsDestPort(f.protocol)) {
    if (f.port.trim() === '') return null;
    call.destPort = Number(f.port.trim());
  }
  if (f.protocol === 'Rtmp' && f.path.trim() !== '') call.destPath = f.path.trim();
  if (f.protocol === 'Ndi') {
    if (f.ndiName.trim() === '') return null;
    call.ndiOutputName = f.ndiName.trim();
  }
  return call;
}
