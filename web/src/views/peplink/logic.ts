// What the Peplink view shows of each device, as plain functions.
import type { ConnectedClient, PeplinkDeviceStatus, PeplinkTunnel, PeplinkWanInterface, Source } from '../../records';
import { formatBytesGb } from '../../format';

// Links shown on a card: connected ones, and any with cellular readings.
export function shownWans(wans: PeplinkWanInterface[]): PeplinkWanInterface[] {
  return wans.filter((w) => w.status === 'Connected' || w.signal !== null);
}

export function signalLine(wan: PeplinkWanInterface): string | null {
  const s = wan.signal;
  if (s === null) return null;
  const v = (n: number | null) => (n === null ? '—' : String(n));
  return `RSSI ${v(s.rssi)} · SINR ${v(s.sinr)} · RSRP ${v(s.rsrp)} · RSRQ ${v(s.rsrq)}`;
}

export function activeTunnels(tunnels: PeplinkTunnel[]): PeplinkTunnel[] {
  return tunnels.filter((t) => t.state === 'ACTIVE');
}

// The figures a tunnel has, each as its own short text.
export function tunnelFigures(t: PeplinkTunnel): string[] {
  const parts: string[] = [];
  if (t.rtt_ms !== null) parts.push(`RTT ${t.rtt_ms}ms`);
  if (t.loss_packets !== null) parts.push(`Loss ${t.loss_packets}`);
  if (t.rx_bytes !== null) parts.push(`RX ${formatBytesGb(t.rx_bytes)}`);
  if (t.tx_bytes !== null) parts.push(`TX ${formatBytesGb(t.tx_bytes)}`);
  return parts;
}

// Names of the live sites whose feed comes through the device, in the order
// of the state's sites.
export function servedSiteNames(sn: string, sites: Record<string, Source>): string[] {
  return Object.values(sites)
    .filter((s) => s.peplink_device_sn === sn && s.status !== 'Offline')
    .map((s) => s.name);
}

export function clientName(c: ConnectedClient): string {
  return c.name ?? c.mac;
}

export function clientMeta(c: ConnectedClient): string {
  return [c.manufacturer ?? 'Unknown manufacturer', c.ip, c.connection_type, c.client_type_desc].join(' · ');
}

// What a device's subnet input starts with.
export function initialCidr(d: Pick<PeplinkDeviceStatus, 'configured_cidr' | 'suggested_cidr'>): string {
  return d.configured_cidr ?? d.suggested_cidr ?? '';
}

// The warning's time: local date and time, "unknown" without one, the text
// as sent when it is no date.
export function pollTime(lastPollAt: string | null): string {
  if (lastPollAt === null) return 'unknown';
  const date = new Date(lastPollAt);
  return Number.isNaN(date.getTime()) ? lastPollAt : date.toLocaleString();
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

// The host part of a URL for a client's address, or null when the address
// is no IP literal: only those are probed and linked, so a name the router
// reports can never send the browser anywhere else.
export function probeHost(ip: string): string | null {
  if (IPV4.test(ip)) return ip;
  if (!/^[0-9A-Fa-f:.]+$/.test(ip) || !ip.includes(':')) return null;
  try {
    const url = new URL(`http://[${ip}]/`);
    return url.hostname;
  } catch {
    return null;
  }
}

export type Reachability = 'checking' | 'http' | 'https' | 'unreachable';

type Fetcher = (url: string, init: RequestInit) => Promise<unknown>;

async function answers(fetcher: Fetcher, url: string, timeoutMs: number): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    await fetcher(url, { mode: 'no-cors', signal: abort.signal, cache: 'no-store', credentials: 'omit' });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Whether the client's own web page answers: plain HTTP first, then HTTPS,
// each given `timeoutMs`. Any answer counts, whatever its status.
export async function probeClient(
  host: string,
  timeoutMs: number,
  fetcher: Fetcher = (url, init) => fetch(url, init),
): Promise<Reachability> {
  if (await answers(fetcher, `http://${host}/`, timeoutMs)) return 'http';
  if (await answers(fetcher, `https://${host}/`, timeoutMs)) return 'https';
  return 'unreachable';
}
