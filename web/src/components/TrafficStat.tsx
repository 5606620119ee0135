import { useMemo, useRef } from 'react';
import { formatBytes, formatTimeOfDay, formatUptime } from '../format';
import { sampleRate, type RateSample } from '../rates';
import type { RelayTraffic } from '../records';

export function connectSuffix(count: number | undefined): string {
  if (count === undefined) return '';
  return ` · ${count} connect${count === 1 ? '' : 's'}`;
}

// One traffic line: live rate, total and uptime while connected, else the
// last session's total.
export function TrafficStat({ traffic, label, connects }: { traffic: RelayTraffic; label: string; connects?: number }) {
  const sample = useRef<RateSample | undefined>(undefined);
  const connected = traffic.connected_since !== null;
  // One sample per state message: a redraw for any other reason (the pill,
  // a tab) is not a new interval and must not read as a stalled feed.
  const { rate, now } = useMemo(() => {
    const at = Date.now();
    const sampled = sampleRate(sample.current, traffic.bytes_total, connected, at);
    sample.current = sampled.next;
    return { rate: sampled.rate, now: at };
  }, [traffic, connected]);
  const suffix = connectSuffix(connects);

  if (traffic.connected_since === null) {
    if (traffic.bytes_total === 0) {
      return (
        <span className="traffic-stat traffic-stat--empty" title={`${label}: no session yet`}>
          no data
        </span>
      );
    }
    const size = formatBytes(traffic.bytes_total);
    return (
      <span className="traffic-stat" title={`${label}: last session — ${size}, ${traffic.packets_total} pkt${suffix}`}>
        {`last session: ${size}${suffix}`}
      </span>
    );
  }
  const size = formatBytes(traffic.bytes_total);
  const ratePart = rate !== null ? `${formatBytes(Math.round(rate))}/s · ` : '';
  return (
    <span
      className="traffic-stat traffic-stat--live"
      title={`${label}: ${size} (${traffic.packets_total} pkt) since ${formatTimeOfDay(traffic.connected_since)}${suffix}`}
    >
      {`${ratePart}${size} · up ${formatUptime(traffic.connected_since, now)}${suffix}`}
    </span>
  );
}
