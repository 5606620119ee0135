import { describe, expect, it } from 'vitest';
import { sampleRate } from './rates';

describe('sampleRate', () => {
  it('rates the bytes since the previous sample and remembers the new one', () => {
    const first = sampleRate(undefined, 1000, true, 10_000);
    expect(first.rate).toBeNull();
    expect(first.next).toEqual({ bytes: 1000, at: 10_000 });
    const second = sampleRate(first.next, 126_000, true, 12_000);
    expect(second.rate).toBe(62_500);
    expect(second.next).toEqual({ bytes: 126_000, at: 12_000 });
  });

  it('gives no rate for a sample 0.25 s old or younger, and restarts the interval', () => {
    const r = sampleRate({ bytes: 0, at: 1000 }, 500, true, 1250);
    expect(r.rate).toBeNull();
    expect(r.next).toEqual({ bytes: 500, at: 1250 });
    expect(sampleRate({ bytes: 0, at: 1000 }, 500, true, 1251).rate).not.toBeNull();
  });

  it('never goes negative when a counter restarts', () => {
    expect(sampleRate({ bytes: 9000, at: 0 }, 100, true, 2000).rate).toBe(0);
  });

  it('forgets the sample while disconnected', () => {
    const r = sampleRate({ bytes: 9000, at: 0 }, 9000, false, 2000);
    expect(r).toEqual({ rate: null, next: undefined });
  });
});
