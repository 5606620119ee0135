// The dashboard in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { Gateway, ORIGIN, Peers, dragOnto, eventually, launchBrowser, screenshotDir } from './gateway.mjs';

const gateway = new Gateway();
const peers = new Peers();
let browser;
let page;
const consoleErrors = [];
const failedLoads = [];
const foreignRequests = [];

async function shoot(name) {
  await page.screenshot({ path: join(screenshotDir, `dashboard-${name}.png`), fullPage: true });
}

async function openTab(label) {
  await page.getByRole('button', { name: label, exact: true }).click();
}

const pill = () => page.locator('.app__status');

before(async () => {
  await gateway.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  page.on('response', (res) => {
    if (res.status() >= 400) failedLoads.push(`${res.status()} ${new URL(res.url()).pathname}`);
  });
  page.on('request', (req) => {
    if (new URL(req.url()).origin !== ORIGIN) foreignRequests.push(req.url());
  });
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).host !== new URL(ORIGIN).host) foreignRequests.push(ws.url());
  });
});

after(async () => {
  await browser?.close();
  await peers.stop();
  await gateway.remove();
});

describe('dashboard', () => {
  it('loads from the gateway alone and goes live without errors', async () => {
    await page.goto(`${ORIGIN}/`);
    assert.equal(await page.title(), 'Vantorelle');
    await pill().filter({ hasText: /^live$/ }).waitFor();
    assert.equal(await page.locator('.app__nav button').count(), 7);
    assert.deepEqual(await page.locator('.app__nav-active').allTextContents(), ['Operate']);
    // Let the start-up calls (update check, Peplink names) finish.
    await page.waitForLoadState('networkidle');
    await shoot('operate-empty');
    assert.deepEqual(foreignRequests, []);
    assert.deepEqual(failedLoads, []);
    assert.deepEqual(consoleErrors, []);
  });

  it('shows a live SRT site and station in Diagnostics and sorts within groups', async () => {
    await gateway.api('POST', '/api/sites', { name: 'North field', protocol: 'Srt', ndi_source_name: null });
    await gateway.api('POST', '/api/stations', { name: 'Studio A', host: '127.0.0.1' });
    peers.pushSite(5001);
    peers.listenStation(12011);
    await gateway.api('POST', '/api/route', {
      station_id: 'vmix-1',
      slot: 1,
      source: { RemoteSite: { site_id: 'site-1' } },
    });

    await openTab('Diagnostics');
    const ingest = page.locator('tr[data-key="site-site-1-ingest"]');
    await eventually(async () => (await ingest.locator('td').nth(1).textContent()) === 'Live', 'the site to be Live');
    await eventually(async () => /^\d+ ms$/.test(await ingest.locator('td').nth(6).textContent()), 'its RTT');
    const slot1 = page.locator('tr[data-key="station-vmix-1-slot-1"]');
    await eventually(async () => (await slot1.locator('td').nth(1).textContent()) === 'Live', 'slot 1 to be Live');
    assert.equal(await slot1.locator('td').nth(2).textContent(), 'from site-1');
    assert.equal(await ingest.locator('td').nth(2).textContent(), 'routed to a slot');
    // A later state message carries a current rate.
    await eventually(async () => /^[1-9][\d.]* [KM]?bps, avg /.test(await ingest.locator('td').nth(3).textContent()), 'a rate');

    const roles = () => page.locator('.diagnostics-row__role').allTextContents();
    assert.deepEqual(await roles(), ['Ingest', 'Return', 'Program-out', 'Slot 1', 'Slot 2', 'Slot 3']);
    await page.locator('th', { hasText: 'Role' }).click();
    assert.equal(await page.locator('th.diagnostics-th-sortable', { hasText: 'Role' }).textContent(), 'Role ▼');
    assert.deepEqual(await roles(), ['Return', 'Ingest', 'Slot 3', 'Slot 2', 'Slot 1', 'Program-out']);
    await page.locator('th', { hasText: 'RTT' }).click();
    assert.equal(await page.locator('th.diagnostics-th-sortable', { hasText: 'RTT' }).textContent(), 'RTT ▲');
    // Rows with statistics come first; the ingest has them, its return does not.
    assert.deepEqual((await roles()).slice(0, 2), ['Ingest', 'Return']);

    await ingest.click();
    await page.locator('.diagnostics-row-expanded', { hasText: 'Bytes transferred:' }).waitFor();
    // Expanding redraws the same state: the rate it showed stays.
    assert.match(await ingest.locator('td').nth(3).textContent(), /^[1-9]/);
    assert.match(await page.locator('.diagnostics-row-expanded').textContent(), /Last connected: (?!—)/);
    await shoot('diagnostics');
  });

  it('lists events newest first', async () => {
    await openTab('Events');
    await page.locator('.event-log-panel__entry').first().waitFor();
    // Newest first: the gateway serves the log oldest first. The panel polls,
    // so it may be one fetch behind the gateway for a moment.
    const shown = await eventually(async () => {
      const messages = await page.locator('.event-log-panel__message').allTextContents();
      const served = (await gateway.api('GET', '/api/events')).map((e) => e.message);
      return JSON.stringify(messages) === JSON.stringify([...served].reverse()) && messages;
    }, 'the panel to show the log newest first');
    assert.ok(shown.some((m) => m === 'Route applied: North field -> Studio A Slot 1'), shown.join(' | '));
    await shoot('events');
  });

  it('shows the version on About, and Help, Peplink and Setup', async () => {
    await openTab('About');
    const version = await gateway.api('GET', '/api/version');
    await page.locator('.about-version').waitFor();
    assert.match(await page.locator('.about-version').textContent(), new RegExp(`^Version ${version.version}`));
    await shoot('about');
    await openTab('Help');
    await page.getByRole('heading', { name: 'Further reading' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Vantorelle docs' }).getAttribute('rel'), 'noopener noreferrer');
    await shoot('help');
    await openTab('Peplink');
    await page.getByText('Add your Peplink InControl2 credentials on the Setup tab to enable this.').waitFor();
    await shoot('peplink');
    await openTab('Setup');
    await shoot('setup');
  });

  it('shows an API error in the banner until the next success', async () => {
    // Every station pulls its program output from 14000 unless told otherwise.
    await gateway.api('POST', '/api/stations/vmix-1/ports', { slot_base_port: null, program_out_port: 14001 });
    await gateway.api('POST', '/api/stations', { name: 'Studio B', host: '127.0.0.1' });
    await gateway.api('POST', '/api/route', {
      station_id: 'vmix-2',
      slot: 1,
      source: { StationProgramOut: { station_id: 'vmix-1' } },
    });
    await openTab('Operate');
    // Closing the loop from the board: Studio B's program output onto Studio A.
    await dragOnto(page, page.locator('[data-drag-id="station:vmix-2"]'), page.locator('[data-drop-id="slot:vmix-1:2"]'));
    const banner = page.getByRole('alert');
    await banner.waitFor();
    assert.match(await banner.textContent(), /^409 \S/);
    await shoot('error-banner');
    // The next action that succeeds removes it.
    await page.getByRole('button', { name: 'Disconnect North field from Studio A · Slot 1 :12011' }).click();
    await banner.waitFor({ state: 'detached' });

    // Dismissing works too.
    await dragOnto(page, page.locator('[data-drag-id="station:vmix-2"]'), page.locator('[data-drop-id="slot:vmix-1:2"]'));
    assert.match(await banner.textContent(), /^409 /);
    await page.getByRole('button', { name: 'Dismiss error' }).click();
    await banner.waitFor({ state: 'detached' });
  });

  it('keeps the last picture while the gateway is away and goes live again on its return', async () => {
    await openTab('Operate');
    await page.getByText('North field', { exact: true }).waitFor();
    const board = page.locator('.matrix-board');
    const look = () => board.evaluate((el) => `${getComputedStyle(el).opacity} ${getComputedStyle(el).filter}`);
    assert.equal(await look(), '1 none');
    await gateway.stop();
    await pill().filter({ hasText: /^disconnected$/ }).waitFor();
    assert.ok(await page.getByText('North field', { exact: true }).isVisible());
    assert.ok(await page.getByText('Studio A', { exact: true }).isVisible());
    // The last picture stays, but plainly as an old one: dimmed, without its
    // status colours, and said in words.
    const notice = page.getByRole('status').filter({ hasText: 'Gateway disconnected' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /^Gateway disconnected — reconnecting\. Shown: the last state from .+, not live\.$/);
    assert.equal(await look(), '0.45 grayscale(1)');
    await shoot('disconnected');
    await gateway.start();
    await pill().filter({ hasText: /^live$/ }).waitFor({ timeout: 10_000 });
    await page.getByText('North field', { exact: true }).waitFor();
    await notice.waitFor({ state: 'detached' });
    assert.equal(await look(), '1 none');
    await shoot('operate');
  });
});
