// Current rate from two renderings: the byte total and time remembered at the
// previous rendering while the feed was connected.

export interface RateSample {
  bytes: number;
  at: number; // ms
}

// Shorter intervals than this give no rate (they would only show jitter).
export const MIN_SAMPLE_AGE_MS = 250;

// Returns the rate in bytes per second (null when there is none) and the
// sample to remember for the next rendering.
export function sampleRate(
  previous: RateSample | undefined,
  bytes: number,
  connected: boolean,
  now: number,
): { rate: number | null; next: RateSample | undefined } {
  let rate: number | null = null;
  if (connected && previous !== undefined && now - previous.at > MIN_SAMPLE_AGE_MS) {
    rate = Math.max(0, bytes - previous.bytes) / ((now - previous.at) / 1000);
  }
  return { rate, next: connected ? { bytes, at: now } : undefined };
}
