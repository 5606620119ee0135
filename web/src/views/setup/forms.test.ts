import { describe, expect, it } from 'vitest';
import { LATENCY_ERROR, SLOT_PORT_ERROR, addDestinationCall, parseLatency, parseSlotPort, passphraseValue } from './forms';

describe('Slot 1 port', () => {
  it.each([
    ['12011', { ok: true, value: 12011 }],
    [' 1 ', { ok: true, value: 1 }],
    ['65533', { ok: true, value: 65533 }],
    // Slot 3 would be past the last port.
    ['65534', { ok: false, error: SLOT_PORT_ERROR }],
    ['0', { ok: false, error: SLOT_PORT_ERROR }],
    ['', { ok: false, error: SLOT_PORT_ERROR }],
    ['   ', { ok: false, error: SLOT_PORT_ERROR }],
    ['-5', { ok: false, error: SLOT_PORT_ERROR }],
    ['12011.5', { ok: false, error: SLOT_PORT_ERROR }],
    ['1e4', { ok: false, error: SLOT_PORT_ERROR }],
  ])('%j', (text, expected) => {
    expect(parseSlotPort(text)).toEqual(expected);
  });
});

describe('SRT fields', () => {
  it.each([
    ['', { ok: true, value: null }],
    ['  ', { ok: true, value: null }],
    [' 250 ', { ok: true, value: 250 }],
    ['0', { ok: true, value: 0 }],
    ['2.5', { ok: false, error: LATENCY_ERROR }],
    ['4294967296', { ok: false, error: LATENCY_ERROR }],
  ])('latency %j', (text, expected) => {
    expect(parseLatency(text)).toEqual(expected);
  });

  it('sends no passphrase for blanks and the trimmed text otherwise', () => {
    expect(passphraseValue('   ')).toBeNull();
    expect(passphraseValue(' secret passphrase ')).toBe('secret passphrase');
  });
});

describe('add destination', () => {
  const base = { name: ' Studio ', host: ' 10.0.0.5 ', protocol: 'Srt' as const, port: '', path: ' live/x ', ndiName: ' PGM ' };
  it.each([
    ['SRT sends name and host only', base, { name: 'Studio', host: '10.0.0.5', protocol: 'Srt' }],
    ['RTMP with a path', { ...base, protocol: 'Rtmp' as const, port: '1935' },
      { name: 'Studio', host: '10.0.0.5', protocol: 'Rtmp', destPort: 1935, destPath: 'live/x' }],
    ['RTMP without a path sends no path', { ...base, protocol: 'Rtmp' as const, port: '1935', path: '  ' },
      { name: 'Studio', host: '10.0.0.5', protocol: 'Rtmp', destPort: 1935 }],
    ['UDP takes a port, never a path', { ...base, protocol: 'UdpMpegTs' as const, port: '9000' },
      { name: 'Studio', host: '10.0.0.5', protocol: 'UdpMpegTs', destPort: 9000 }],
    ['NDI sends the output name', { ...base, protocol: 'Ndi' as const },
      { name: 'Studio', host: '10.0.0.5', protocol: 'Ndi', ndiOutputName: 'PGM' }],
    ['a blank name sends nothing', { ...base, name: '  ' }, null],
    ['a blank host sends nothing', { ...base, host: '' }, null],
    ['a port protocol without a port sends nothing', { ...base, protocol: 'Rist' as const }, null],
    ['NDI without an output name sends nothing', { ...base, protocol: 'Ndi' as const, ndiName: ' ' }, null],
  ])('%s', (_, inputs, expected) => {
    expect(addDestinationCall(inputs)).toEqual(expected);
  });
});
