import { describe, expect, it } from 'vitest';
import {
  formatAverageBitrate,
  formatBitrate,
  formatBytes,
  formatBytesGb,
  formatDeviceUptime,
  formatElapsed,
  formatUptime,
} from './format';

const at = (iso: string) => Date.parse(iso);

describe('sizes and rates', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5120.0 MB'],
  ])('formatBytes(%d) is %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it('formatBytesGb goes on to GB from 1024³', () => {
    expect(formatBytesGb(1024 ** 3 - 1)).toBe('1024.0 MB');
    expect(formatBytesGb(1024 ** 3)).toBe('1.0 GB');
    expect(formatBytesGb(1023)).toBe('1023 B');
  });

  it.each([
    [null, '—'],
    [0, '0 bps'],
    [999, '999 bps'],
    [1000, '1.0 Kbps'],
    [999_949, '999.9 Kbps'],
    [1_000_000, '1.00 Mbps'],
    [2_500_000, '2.50 Mbps'],
  ])('formatBitrate(%s) is %s', (bps, text) => expect(formatBitrate(bps)).toBe(text));

  it('averages over the whole connection, or shows — without one', () => {
    const now = at('2026-01-01T12:00:00Z');
    const since = '2026-01-01T11:58:20Z'; // 100 s before
    expect(formatAverageBitrate({ bytes_total: 1_250_000, packets_total: 1, connected_since: since }, now)).toBe(
      '100.0 Kbps',
    );
    expect(formatAverageBitrate({ bytes_total: 5, packets_total: 1, connected_since: null }, now)).toBe('—');
    expect(
      formatAverageBitrate({ bytes_total: 5, packets_total: 1, connected_since: '2026-01-01T12:00:00Z' }, now),
    ).toBe('—');
  });
});

describe('durations', () => {
  const now = at('2026-01-02T15:03:09Z');
  it.each([
    ['2026-01-02T15:03:09Z', '00:00:00'],
    ['2026-01-02T15:03:10Z', '00:00:00'], // in the future: never below 0
    ['2026-01-02T14:02:08Z', '01:01:01'],
    ['2026-01-01T12:00:00Z', '27:03:09'],
    ['2025-12-29T11:03:09Z', '100:00:00'],
    ['2026-01-02T15:03:08.400Z', '00:00:00'], // whole seconds only
  ])('formatUptime since %s is %s', (since, text) => expect(formatUptime(since, now)).toBe(text));

  it('formatElapsed shows — for no timestamp', () => {
    expect(formatElapsed(null, now)).toBe('—');
    expect(formatElapsed(undefined, now)).toBe('—');
    expect(formatElapsed('2026-01-02T15:02:09Z', now)).toBe('00:01:00');
  });

  it.each([
    [0, '00:00:00'],
    [3599, '00:59:59'],
    [86399, '23:59:59'],
    [86400, '1d 00:00:00'],
    [86401, '1d 00:00:01'],
    [10 * 86400 + 3661, '10d 01:01:01'],
  ])('formatDeviceUptime(%d) is %s', (s, text) => expect(formatDeviceUptime(s)).toBe(text));
});
