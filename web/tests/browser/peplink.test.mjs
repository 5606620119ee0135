// The Peplink view and the InControl2 credentials in Chromium, against the
// real gateway and a stand-in for InControl2 on loopback.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Gateway, ORIGIN, eventually, launchBrowser, screenshotDir, startFakeInControl2 } from './gateway.mjs';

const SECRET = 'Zq8-browser-secret';
let fake;
let gateway;
let browser;
let page;
let clientPage = null;
const pageErrors = [];
// Every request the page sent to the gateway other than reads.
const sent = [];

const openTab = (label) => page.getByRole('button', { name: label, exact: true }).click();
const card = (sn) => page.locator(`.peplink-device-card[data-sn="${sn}"]`);
const shoot = (name) => page.screenshot({ path: join(screenshotDir, `peplink-${name}.png`), fullPage: true });

// Truck A: online, a cellular link, a tunnel and two clients; Van B offline.
const DEVICES = {
  data: [
    {
      id: 101,
      group_id: 7,
      sn: 'SN-A',
      name: 'Truck A',
      onlineStatus: 'ONLINE',
      uptime: 90061,
      client_count: 2,
      interfaces: [
        { name: 'Cellular 1', type: 'gobi', status: 'Connected', cellular_signals: { rssi: -71, sinr: 12, rsrp: -98, rsrq: -9.5 } },
        { name: 'WAN', type: 'ethernet', status: 'Disconnected' },
        { name: 'Cellular 2', type: 'gobi', status: 'Standby', cellular_signals: { rssi: null, sinr: 3.5, rsrp: null, rsrq: null } },
      ],
      route_info: { lan: [{ ip: '192.168.50.1' }] },
    },
    { id: 102, group_id: 7, sn: 'SN-B', name: 'Van <B>', onlineStatus: 'OFFLINE', uptime: 59 },
  ],
};
const CLIENTS = {
  data: [
    { mac: '00:1a:2b:3c:4d:5e', ip: '127.0.0.2', name: 'Encoder web page', manufacturer: 'Teradek', connection_type: 'Ethernet', client_type_desc: 'Client', active: true, last_seen: 'now' },
    { mac: '00:1a:2b:3c:4d:5f', ip: '127.0.0.3', name: '', manufacturer: null, connection_type: 'Wi-Fi', client_type_desc: 'Phone', active: true, last_seen: 'now' },
    { mac: '00:1a:2b:3c:4d:60', ip: 'printer.local', name: 'Printer', manufacturer: null, connection_type: 'Wi-Fi', client_type_desc: 'Printer', active: false, last_seen: 'then' },
  ],
};
const TUNNELS = {
  resp_code: 'SUCCESS',
  data: [
    {
      tunnel_stat_list: {
        1: {
          a: { name: 'Cellular 1', state: 'ACTIVE', rtt: 48, rx: [1610612736], tx: [2048], loss: [3] },
          b: { name: 'WAN', state: 'DOWN', rtt: 0, rx: [], tx: [], loss: [] },
        },
      },
    },
  ],
};

async function scriptAccount() {
  await fake.script({
    '/api/oauth2/token': { status: 200, body: '{"access_token":"tok-1","expires_in":3600}' },
    '/rest/o/org-1/d': { status: 200, body: JSON.stringify(DEVICES) },
    '/rest/o/org-1/g/7/d/101/client': { status: 200, body: JSON.stringify(CLIENTS) },
    '/rest/o/org-1/g/7/d/101/pepvpn/tunnel_stat': { status: 200, body: JSON.stringify(TUNNELS) },
  });
}

before(async () => {
  fake = await startFakeInControl2();
  gateway = new Gateway({ env: { VANTORELLE_INCONTROL2_URL: fake.baseUrl } });
  await gateway.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  // Failed loads are expected here (the probes, the refusals this test asks
  // for, the gateway's restart); a script error is not.
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.origin === ORIGIN && req.method() !== 'GET') sent.push({ method: req.method(), path: url.pathname, body: req.postData() });
  });
  await page.goto(`${ORIGIN}/`);
  await page.locator('.app__status', { hasText: /^live$/ }).waitFor();
});

after(async () => {
  await browser?.close();
  await gateway?.remove();
  await fake?.stop();
  clientPage?.close();
});

describe('Peplink', () => {
  it('asks for credentials until there are some', async () => {
    await openTab('Peplink');
    await page.getByText('Add your Peplink InControl2 credentials on the Setup tab to enable this.').waitFor();
    assert.equal(await page.locator('.event-log-panel').count(), 0);

    await openTab('Setup');
    const section = page.locator('.settings-page__peplink');
    await section.getByRole('heading', { name: 'Peplink InControl2' }).waitFor();
    // Not configured: the form is open at once, without Cancel.
    await section.getByRole('textbox', { name: 'Peplink InControl2 Client ID' }).waitFor();
    assert.equal(await section.getByRole('button', { name: 'Cancel' }).count(), 0);
    const save = section.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), true);
    await shoot('setup-credentials-empty');
  });

  it("shows the refusal and keeps the input; a secret of blanks is the server's to refuse", async () => {
    const section = page.locator('.settings-page__peplink');
    const id = section.getByRole('textbox', { name: 'Peplink InControl2 Client ID' });
    const secret = section.getByLabel('Peplink InControl2 Client Secret');
    await id.fill('op-id');
    await secret.fill('   ');
    await section.getByRole('button', { name: 'Save' }).click();
    await section.getByText('400 client_id and client_secret are both required').waitFor();

    await fake.script({ '/api/oauth2/token': { status: 401, body: '{"error":"invalid_client"}' } });
    await secret.fill(SECRET);
    await section.getByRole('button', { name: 'Save' }).click();
    await section.getByText('400 Peplink InControl2 returned 401: {"error":"invalid_client"}').waitFor();
    assert.equal(await id.inputValue(), 'op-id');
    assert.equal(await secret.inputValue(), SECRET);
  });

  it('saves verified credentials and shows who is connected', async () => {
    await scriptAccount();
    const section = page.locator('.settings-page__peplink');
    await section.getByRole('textbox', { name: 'Peplink InControl2 Client ID' }).fill('  op-id ');
    await section.getByRole('button', { name: 'Save' }).click();
    await section.getByText('Credentials saved and verified').waitFor();
    assert.equal(await section.locator('.settings-page__peplink-connected').textContent(), 'Connected as op-idChange');
    const last = sent.filter((r) => r.path === '/api/peplink/credentials').at(-1);
    assert.deepEqual(JSON.parse(last.body), { client_id: 'op-id', client_secret: SECRET });
    await shoot('setup-credentials-saved');

    // Change starts with the saved id and an empty secret.
    await section.getByRole('button', { name: 'Change' }).click();
    assert.equal(await section.getByRole('textbox', { name: 'Peplink InControl2 Client ID' }).inputValue(), 'op-id');
    assert.equal(await section.getByLabel('Peplink InControl2 Client Secret').inputValue(), '');
    await shoot('setup-credentials-change');
    await section.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.content().then((html) => html.includes(SECRET)), false);
  });

  it('shows the routers with their links, tunnels and clients', async () => {
    await openTab('Peplink');
    const truck = card('SN-A');
    await truck.waitFor();
    assert.equal(await page.locator('.peplink-device-card').count(), 2);
    assert.deepEqual(await page.locator('.peplink-device-card .config-card__name').allTextContents(), ['Truck A', 'Van <B>']);
    assert.equal(await truck.locator('.config-card__status').getAttribute('title'), 'Online');
    assert.equal(await truck.locator('.peplink-device-card__uptime').textContent(), 'up 1d 01:01:01');
    assert.equal(await card('SN-B').locator('.config-card__status').getAttribute('title'), 'Offline');
    assert.equal(await card('SN-B').locator('.peplink-device-card__uptime').textContent(), '—');

    // Connected links and links with readings; the idle wired one is left out.
    const wans = truck.locator('.peplink-device-card__wans li');
    assert.deepEqual(await wans.allTextContents(), [
      'Cellular 1gobiConnectedRSSI -71 · SINR 12 · RSRP -98 · RSRQ -9.5',
      'Cellular 2gobiStandbyRSSI — · SINR 3.5 · RSRP — · RSRQ —',
    ]);
    await truck.getByText('PepVPN tunnel status').waitFor();
    assert.deepEqual(await truck.locator('.peplink-device-card__tunnels li').allTextContents(), [
      'Cellular 1ACTIVERTT 48msLoss 3RX 1.5 GBTX 2.0 KB',
    ]);
    assert.equal(await card('SN-B').getByText('PepVPN tunnel status').count(), 0);
    assert.equal(await card('SN-B').locator('.peplink-device-card__clients').count(), 0);
    assert.equal(await truck.getByLabel('Subnet (CIDR)').inputValue(), '192.168.50.0/24');
    await page.getByRole('heading', { name: 'Event log' }).waitFor();
  });

  it('probes the clients from the browser and links those that answer', async () => {
    // The encoder's own web page answers on plain HTTP; the phone has none.
    try {
      clientPage = http.createServer((_req, res) => res.end('encoder')).listen(80, '127.0.0.2');
      await new Promise((resolve, reject) => {
        clientPage.once('listening', resolve);
        clientPage.once('error', reject);
      });
    } catch {
      clientPage = null;
    }
    const truck = card('SN-A');
    const toggle = truck.getByRole('button', { name: /Connected clients \(3\)/ });
    assert.equal(await toggle.textContent(), '▸ Connected clients (3)');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await toggle.textContent(), '▾ Connected clients (3)');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const names = truck.locator('.peplink-device-card__client-name');
    assert.deepEqual(await names.allTextContents(), ['Encoder web page', '00:1a:2b:3c:4d:5f', 'Printer']);
    assert.deepEqual(await truck.locator('.peplink-device-card__client-meta').allTextContents(), [
      'Teradek · 127.0.0.2 · Ethernet · Client',
      'Unknown manufacturer · 127.0.0.3 · Wi-Fi · Phone',
      'Unknown manufacturer · printer.local · Wi-Fi · Printer',
    ]);
    if (clientPage !== null) {
      const link = truck.getByRole('link', { name: 'Encoder web page' });
      await link.waitFor({ timeout: 5000 });
      assert.equal(await link.getAttribute('href'), 'http://127.0.0.2/');
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    }
    // The address without a web page stays plain text once both probes have
    // failed, and a name that is no address is never probed or linked.
    const entries = truck.locator('.peplink-device-card__clients-list li');
    await eventually(async () => (await entries.nth(1).getAttribute('data-reachability')) === 'unreachable', 'the probe of 127.0.0.3', 10_000);
    assert.equal(await entries.nth(2).getAttribute('data-reachability'), null);
    assert.equal(await truck.getByRole('link').count(), clientPage === null ? 0 : 1);
    await shoot('devices');
    await toggle.click();
    assert.equal(await truck.locator('.peplink-device-card__client-name').count(), 0);
  });

  it('saves a subnet, and links a site fed through it', async () => {
    const truck = card('SN-A');
    const input = truck.getByLabel('Subnet (CIDR)');
    await input.fill('not a subnet');
    await truck.getByRole('button', { name: 'Save' }).click();
    await truck.locator('.add-form__error').filter({ hasText: "400 'not a subnet' is not a valid CIDR" }).waitFor();
    assert.equal(await input.inputValue(), 'not a subnet');

    await input.fill(' 127.0.0.2/32 ');
    await truck.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await gateway.api('GET', '/api/peplink/status')).devices[0].configured_cidr === '127.0.0.2/32', 'the subnet to be saved');
    assert.deepEqual(JSON.parse(sent.filter((r) => r.path === '/api/peplink/device-subnet').at(-1).body), {
      device_sn: 'SN-A',
      cidr: '127.0.0.2/32',
    });
    // The next reply brings the saved subnet into the input.
    await input.fill('typed but not saved');
    await eventually(async () => (await input.inputValue()) === '127.0.0.2/32', 'the input to show the saved subnet', 10_000);

    // A UDP site whose encoder sends from inside that subnet.
    await gateway.api('POST', '/api/sites', { name: 'Field cam', protocol: 'UdpMpegTs', ndi_source_name: null });
    const sock = dgram.createSocket('udp4');
    await new Promise((resolve) => sock.bind(0, '127.0.0.2', resolve));
    const packet = Buffer.alloc(188 * 7, 0xff);
    for (let i = 0; i < packet.length; i += 188) packet[i] = 0x47;
    const timer = setInterval(() => sock.send(packet, 5001, '127.0.0.1'), 20);
    try {
      await truck.getByText('Currently serving: Field cam').waitFor({ timeout: 30_000 });
      await shoot('serving');
      await openTab('Operate');
      await page.getByText('via Truck A').waitFor({ timeout: 20_000 });
    } finally {
      clearInterval(timer);
      sock.close();
    }
  });

  it('warns when InControl2 cannot be reached and keeps what it showed', async () => {
    // A fresh start whose first poll fails.
    await gateway.stop();
    await fake.script({ '/rest/o/org-1/d': { status: 503, body: 'maintenance' } });
    await gateway.start();
    await page.locator('.app__status', { hasText: /^live$/ }).waitFor({ timeout: 10_000 });
    await openTab('Peplink');
    await page.getByText("Can't reach Peplink InControl2 — showing status as of unknown").waitFor({ timeout: 30_000 });
    assert.equal(await page.getByText('No Peplink devices found yet.').count(), 0);
    await page.locator('.event-log-panel__message', { hasText: 'Peplink: poll failed: Peplink InControl2 returned 503: maintenance' }).waitFor();
    await shoot('unreachable');
  });

  it('never shows the secret, and the page never fails', async () => {
    assert.equal((await page.content()).includes(SECRET), false);
    const served = [await gateway.api('GET', '/api/peplink/status'), await gateway.api('GET', '/api/state'), await gateway.api('GET', '/api/events')];
    for (const reply of served) assert.equal(JSON.stringify(reply).includes(SECRET), false);
    assert.deepEqual(pageErrors, []);
  });
});
