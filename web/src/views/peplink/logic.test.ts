import { describe, expect, it } from 'vitest';
import {
  blankSource,
  type ConnectedClient,
  type PeplinkTunnel,
  type PeplinkWanInterface,
  type Source,
} from '../../records';
import {
  activeTunnels,
  clientMeta,
  clientName,
  initialCidr,
  pollTime,
  probeClient,
  probeHost,
  servedSiteNames,
  shownWans,
  signalLine,
  tunnelFigures,
} from './logic';

const wan = (status: string, signal: PeplinkWanInterface['signal']): PeplinkWanInterface => ({
  name: 'W',
  conn_type: 'gobi',
  status,
  signal,
});

describe('device card', () => {
  it('shows connected links and links with readings only', () => {
    const withSignal = wan('Disconnected', { rssi: -85, sinr: 12, rsrp: null, rsrq: -9.5 });
    expect(shownWans([wan('Connected', null), wan('Disconnected', null), withSignal, wan('connected', null)])).toEqual([
      wan('Connected', null),
      withSignal,
    ]);
    expect(signalLine(withSignal)).toBe('RSSI -85 · SINR 12 · RSRP — · RSRQ -9.5');
    expect(signalLine(wan('Connected', null))).toBeNull();
  });

  it('shows active tunnels with the figures they have', () => {
    const t = (state: string, extra: Partial<PeplinkTunnel> = {}): PeplinkTunnel => ({
      wan_name: 'W',
      state,
      rtt_ms: null,
      rx_bytes: null,
      tx_bytes: null,
      loss_packets: null,
      ...extra,
    });
    expect(activeTunnels([t('ACTIVE'), t('active'), t('DOWN'), t('')]).length).toBe(1);
    expect(tunnelFigures(t('ACTIVE'))).toEqual([]);
    expect(
      tunnelFigures(t('ACTIVE', { rtt_ms: 48, loss_packets: 0, rx_bytes: 1073741824 * 1.5, tx_bytes: 2048 })),
    ).toEqual(['RTT 48ms', 'Loss 0', 'RX 1.5 GB', 'TX 2.0 KB']);
  });

  it('names the live sites the device serves, in the state order', () => {
    const site = (id: string, name: string, status: Source['status'], sn: string | null): Source => ({
      ...blankSource(),
      id,
      name,
      status,
      peplink_device_sn: sn,
    });
    const sites = {
      'site-2': site('site-2', 'South', 'Live', 'SN-A'),
      'site-1': site('site-1', 'North', 'Standby', 'SN-A'),
      'site-3': site('site-3', 'East', 'Offline', 'SN-A'),
      'site-4': site('site-4', 'West', 'Live', 'SN-B'),
    };
    expect(servedSiteNames('SN-A', sites)).toEqual(['South', 'North']);
    expect(servedSiteNames('SN-C', sites)).toEqual([]);
  });

  it('writes clients by name or mac, with their details', () => {
    const c: ConnectedClient = {
      mac: '00:11',
      ip: '10.0.0.2',
      name: null,
      manufacturer: null,
      connection_type: 'Ethernet',
      client_type_desc: 'Client',
      active: true,
      last_seen: 'now',
    };
    expect(clientName(c)).toBe('00:11');
    expect(clientName({ ...c, name: ' ' })).toBe(' ');
    expect(clientMeta(c)).toBe('Unknown manufacturer · 10.0.0.2 · Ethernet · Client');
  });

  it('starts the subnet input with the saved subnet, else the suggestion', () => {
    expect(initialCidr({ configured_cidr: '10.0.1.0/24', suggested_cidr: '192.168.50.0/24' })).toBe('10.0.1.0/24');
    expect(initialCidr({ configured_cidr: null, suggested_cidr: '192.168.50.0/24' })).toBe('192.168.50.0/24');
    expect(initialCidr({ configured_cidr: null, suggested_cidr: null })).toBe('');
  });

  it('writes the poll time locally, or says it is unknown', () => {
    expect(pollTime(null)).toBe('unknown');
    expect(pollTime('not a time')).toBe('not a time');
    expect(pollTime('2025-03-01T08:15:30Z')).toBe(new Date('2025-03-01T08:15:30Z').toLocaleString());
  });
});

describe('client reachability probe', () => {
  it('probes and links IP literals only', () => {
    expect(probeHost('192.168.50.20')).toBe('192.168.50.20');
    expect(probeHost('fd00::1')).toBe('[fd00::1]');
    for (const ip of ['', 'printer.local', '192.168.050.1', '10.0.0.1/24', 'evil.example/x', '1.2.3.4@x', 'fe80::1%eth0', '::ffff:1.2.3.4 ']) {
      expect(probeHost(ip)).toBeNull();
    }
  });

  it('tries HTTP, then HTTPS, and counts any answer', async () => {
    const asked: string[] = [];
    const only = (scheme: string) => (url: string) => {
      asked.push(url);
      return url.startsWith(scheme) ? Promise.resolve({ status: 0 }) : Promise.reject(new TypeError('failed'));
    };
    expect(await probeClient('10.0.0.2', 50, only('http:'))).toBe('http');
    expect(await probeClient('10.0.0.2', 50, only('https:'))).toBe('https');
    expect(await probeClient('10.0.0.2', 50, only('ftp:'))).toBe('unreachable');
    expect(asked).toEqual([
      'http://10.0.0.2/',
      'http://10.0.0.2/',
      'https://10.0.0.2/',
      'http://10.0.0.2/',
      'https://10.0.0.2/',
    ]);
  });

  it('gives up on a silent address', async () => {
    const silent = (_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    expect(await probeClient('10.0.0.2', 10, silent)).toBe('unreachable');
  });
});
