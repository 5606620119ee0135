// How every view writes sizes, rates and times.
import type { RelayTraffic } from './records';

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  return `${(n / MB).toFixed(1)} MB`;
}

export function formatBytesGb(n: number): string {
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  return formatBytes(n);
}

export function formatBitrate(bps: number | null | undefined): string {
  if (bps === null || bps === undefined) return '—';
  if (bps < 1000) return `${bps.toFixed(0)} bps`;
  if (bps < 1_000_000) return `${(bps / 1000).toFixed(1)} Kbps`;
  return `${(bps / 1_000_000).toFixed(2)} Mbps`;
}

export function formatAverageBitrate(traffic: RelayTraffic, now: number = Date.now()): string {
  if (traffic.connected_since === null) return '—';
  const seconds = (now - Date.parse(traffic.connected_since)) / 1000;
  if (!(seconds > 0)) return '—';
  return formatBitrate((traffic.bytes_total * 8) / seconds);
}

function hms(totalSeconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const h = Math.floor(totalSeconds / 3600);
  const m = Math.floor((totalSeconds % 3600) / 60);
  const s = totalSeconds % 60;
  return `${two(h)}:${two(m)}:${two(s)}`;
}

export function formatUptime(since: string, now: number = Date.now()): string {
  const seconds = Math.floor((now - Date.parse(since)) / 1000);
  return hms(Number.isFinite(seconds) ? Math.max(0, seconds) : 0);
}

export function formatElapsed(since: string | null | undefined, now: number = Date.now()): string {
  if (since === null || since === undefined) return '—';
  return formatUptime(since, now);
}

export function formatDeviceUptime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const days = Math.floor(whole / 86400);
  const rest = hms(whole % 86400);
  return days > 0 ? `${days}d ${rest}` : rest;
}

// Event and diagnostics times: local date and time.
export function formatDateTime(timestamp: string): string {
  return new Date(timestamp).toLocaleString();
}

// A connection's start: local time of day.
export function formatTimeOfDay(timestamp: string): string {
  return new Date(timestamp).toLocaleTimeString();
}
