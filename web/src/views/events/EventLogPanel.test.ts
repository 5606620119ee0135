import { describe, expect, it } from 'vitest';
import { eventTime, visibleEvents } from './EventLogPanel';

describe('event log', () => {
  const events = [
    { timestamp: '2026-01-01T10:00:00Z', message: 'Site added: North' },
    { timestamp: '2026-01-01T10:01:00Z', message: 'Peplink: device online' },
    { timestamp: '2026-01-01T10:02:00Z', message: 'Route applied: North -> Studio A slot 1' },
  ];

  it('shows the newest first, filtered when asked', () => {
    expect(visibleEvents(events).map((e) => e.timestamp)).toEqual([
      '2026-01-01T10:02:00Z',
      '2026-01-01T10:01:00Z',
      '2026-01-01T10:00:00Z',
    ]);
    expect(visibleEvents(events, (m) => m.includes('Peplink')).map((e) => e.message)).toEqual([
      'Peplink: device online',
    ]);
    expect(events[0].message).toBe('Site added: North'); // the fetched list is left as it came
  });

  it('shows a time that is not a date as sent', () => {
    expect(eventTime('yesterday')).toBe('yesterday');
    expect(eventTime('2026-01-01T10:00:00Z')).toBe(new Date('2026-01-01T10:00:00Z').toLocaleString());
  });
});
