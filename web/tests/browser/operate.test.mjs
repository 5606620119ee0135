// Operate in Chromium against the real gateway: routing by drag and drop with
// real SRT sites and a real SRT station.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import {
  Gateway,
  Peers,
  dragOnto,
  eventually,
  launchBrowser,
  looksLikeMpegTs,
  openLiveDashboard,
  screenshotDir,
} from './gateway.mjs';

const gateway = new Gateway();
const peers = new Peers();
let browser;
let page;
let station;

const state = () => gateway.api('GET', '/api/state');
const openTab = (label) => page.getByRole('button', { name: label, exact: true }).click();
const sourceTile = (dragId) => page.locator(`[data-drag-id="${dragId}"]`);
const target = (dropId) => page.locator(`[data-drop-id="${dropId}"]`);
const banner = () => page.getByRole('alert');
const dialog = () => page.getByRole('alertdialog');
const routeOf = async (key) => JSON.stringify((await state()).routes[key]);
const fromSite = (id) => JSON.stringify({ RemoteSite: { site_id: id } });

before(async () => {
  await gateway.start();
  browser = await launchBrowser();
  page = await openLiveDashboard(browser, { width: 1400, height: 900 });
});

after(async () => {
  await browser?.close();
  await peers.stop();
  await gateway.remove();
});

describe('Operate', () => {
  it('shows the hints on an empty setup', async () => {
    await page.getByText('No sources yet — add one on Setup.').waitFor();
    await page.getByText('No destinations yet — add one on Setup.').waitFor();
    assert.equal(await page.getByRole('tablist').count(), 0);
    await page.getByText('No presets saved yet.').waitFor();
  });

  it('shows an SRT station as three slots and a program-out source, another station once', async () => {
    await openTab('Setup');
    await page.getByPlaceholder('Destination name').fill('Studio A');
    await page.getByPlaceholder('Host (e.g. 192.168.50.4)').fill('127.0.0.1');
    await page.getByRole('button', { name: 'Add destination' }).click();
    await page.locator('.config-card', { hasText: 'Studio A' }).waitFor();
    await gateway.api('POST', '/api/stations', { name: 'Stream', host: '127.0.0.1', protocol: 'Rtmp', dest_port: 1935 });
    await openTab('Operate');

    const labels = () => page.locator('.matrix-tile--destination .matrix-tile__name').allTextContents();
    await eventually(async () => (await labels()).length === 4, 'four destination tiles');
    assert.deepEqual(await labels(), [
      'Studio A · Slot 1 :12011',
      'Studio A · Slot 2 :12012',
      'Studio A · Slot 3 :12013',
      'Stream',
    ]);
    assert.deepEqual(await page.locator('.matrix-tile--source .matrix-tile__name').allTextContents(), [
      'Studio A program out',
    ]);
    assert.equal(await target('slot:vmix-1:1').locator('.matrix-tile__placeholder').textContent(), 'empty');
    assert.deepEqual(await page.getByRole('tab').allTextContents(), ['All Destinations', 'Studio A', 'Stream']);
  });

  it('routes a live site by dragging it onto a slot, and the station receives MPEG-TS', async () => {
    await gateway.api('POST', '/api/sites', { name: 'North field' });
    await gateway.api('POST', '/api/sites', { name: 'South field' });
    peers.pushSite(5001);
    peers.pushSite(5002, 'smptebars=size=320x240:rate=25');
    station = peers.listenStation(12011);
    await eventually(async () => {
      const sites = (await state()).remote_sites;
      return sites['site-1'].status !== 'Offline' && sites['site-2'].status !== 'Offline';
    }, 'both sites to connect');

    await dragOnto(page, sourceTile('site:site-1'), target('slot:vmix-1:1'), async () => {
      // Held over the slot: the slot is highlighted and the label follows the pointer.
      await target('slot:vmix-1:1').and(page.locator('.matrix-tile--over')).waitFor();
      // A state message redraws the board meanwhile; the drag goes on.
      const traffic = sourceTile('site:site-1').locator('.traffic-stat');
      const before = await traffic.textContent();
      await eventually(async () => (await traffic.textContent()) !== before, 'a redraw during the drag');
      assert.equal(await page.locator('.drag-overlay').textContent(), 'North field');
      await page.screenshot({ path: join(screenshotDir, 'dashboard-operate-dragging.png') });
    });
    assert.equal(await page.locator('.drag-overlay').count(), 0);
    await eventually(async () => (await routeOf('vmix-1:1')) === fromSite('site-1'), 'the route in /api/state');
    await target('slot:vmix-1:1').locator('.matrix-tile__routed', { hasText: 'North field' }).waitFor();
    await eventually(() => station.bytes > 8 * 188 && looksLikeMpegTs(station.head), 'MPEG-TS at the station');
    assert.equal(await dialog().count(), 0);
  });

  it('asks before replacing a routed slot: Cancel keeps it, Replace changes it', async () => {
    await dragOnto(page, sourceTile('site:site-2'), target('slot:vmix-1:1'));
    await dialog().waitFor();
    assert.equal(
      await dialog().locator('p').textContent(),
      'Slot 1 on Studio A is currently routed to North field. Replace it with South field?',
    );
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await dialog().waitFor({ state: 'detached' });
    assert.equal(await routeOf('vmix-1:1'), fromSite('site-1'));

    await dragOnto(page, sourceTile('site:site-2'), target('slot:vmix-1:1'));
    await dialog().getByRole('button', { name: 'Replace' }).click();
    await eventually(async () => (await routeOf('vmix-1:1')) === fromSite('site-2'), 'the replacement');
    await target('slot:vmix-1:1').locator('.matrix-tile__routed', { hasText: 'South field' }).waitFor();
  });

  it("refuses a program output on its own station's slot, in the banner", async () => {
    await dragOnto(page, sourceTile('station:vmix-1'), target('slot:vmix-1:2'));
    await banner().waitFor();
    assert.match(await banner().textContent(), /^409 /);
    assert.equal(await routeOf('vmix-1:2'), '"None"');
    await page.getByRole('button', { name: 'Dismiss error' }).click();
    await banner().waitFor({ state: 'detached' });
  });

  it('sets a return feed by dropping a program output on a return zone, and clears it', async () => {
    const zone = target('return:site-1');
    await dragOnto(page, sourceTile('station:vmix-1'), zone);
    await zone.getByText('return: Studio A').waitFor();
    assert.equal(
      JSON.stringify((await state()).return_routes['site-1']),
      JSON.stringify({ StationProgramOut: { station_id: 'vmix-1' } }),
    );
    // Pressing inside the zone never picks up its tile.
    await dragOnto(page, zone, target('slot:vmix-1:3'));
    assert.equal(await routeOf('vmix-1:3'), '"None"');
    await zone.getByRole('button', { name: 'Disconnect return feed' }).click();
    await zone.getByText('no return feed').waitFor();
  });

  it('saves, applies and deletes a preset', async () => {
    const nameInput = page.getByPlaceholder('Save current routing as…');
    const save = page.getByRole('button', { name: 'Save preset' });
    await nameInput.fill('Evening');
    assert.ok(await save.isEnabled());
    await save.click();
    const apply = page.getByRole('button', { name: '▶ Evening' });
    await apply.waitFor();
    assert.equal(await apply.getAttribute('title'), 'Apply "Evening" — 1 route');
    assert.equal(await nameInput.inputValue(), '');

    await target('slot:vmix-1:1')
      .getByRole('button', { name: 'Disconnect South field from Studio A · Slot 1 :12011' })
      .click();
    await eventually(async () => (await routeOf('vmix-1:1')) === '"None"', 'the slot to clear');
    // Nothing routed from a site: nothing to save.
    await nameInput.fill('Empty');
    await eventually(async () => !(await save.isEnabled()), 'Save preset to be disabled');
    await nameInput.fill('');

    await apply.click();
    await eventually(async () => (await routeOf('vmix-1:1')) === fromSite('site-2'), 'the preset to apply');
    await target('slot:vmix-1:1').locator('.matrix-tile__routed', { hasText: 'South field' }).waitFor();
    await page.getByRole('button', { name: 'Delete preset Evening' }).click();
    await page.getByText('No presets saved yet.').waitFor();
    assert.deepEqual((await state()).presets, {});
  });

  it("shows a live site's thumbnail on its tile and on the slot it feeds", async () => {
    for (const img of [sourceTile('site:site-1').locator('.matrix-tile__thumb img'), target('slot:vmix-1:1').locator('img')]) {
      await eventually(
        () => img.evaluate((el) => el.complete && el.naturalWidth > 0).catch(() => false),
        'a thumbnail',
        40_000,
      );
    }
    await page.screenshot({ path: join(screenshotDir, 'dashboard-operate-live.png') });
  });

  it('filters the destinations to one station and returns to all when it is deleted', async () => {
    await page.getByRole('tab', { name: 'Stream' }).click();
    assert.deepEqual(await page.locator('.matrix-tile--destination .matrix-tile__name').allTextContents(), ['Stream']);
    assert.equal(await page.locator('.matrix-tile--source').count(), 3);
    await openTab('Setup');
    await page.getByRole('button', { name: 'Remove Stream' }).click();
    await page.locator('.config-card[data-id="vmix-2"]').waitFor({ state: 'detached' });
    await openTab('Operate');
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'All Destinations');
    assert.equal(await page.locator('.matrix-tile--destination').count(), 3);
  });

  it('fits the largest tiles that show every tile, else scrolls', async () => {
    const grids = page.locator('.matrix-grid');
    // Tall enough: three tiles side by side in each grid.
    await page.setViewportSize({ width: 1400, height: 1300 });
    await eventually(async () => (await page.locator('.matrix-grid--scrollable').count()) === 0, 'both grids to fit');
    for (const grid of await grids.all()) {
      assert.match(await grid.evaluate((el) => el.style.gridTemplateColumns), /^repeat\(3, [\d.]+px\)$/);
    }
    await page.setViewportSize({ width: 900, height: 500 });
    await eventually(async () => (await page.locator('.matrix-grid--scrollable').count()) === 2, 'both grids to scroll');
    await page.setViewportSize({ width: 1400, height: 900 });
  });
});
