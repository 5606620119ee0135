// What Operate says is on air, against the real gateway with real peers: the
// slate standing in for a site that died, an output that keeps the feed it
// had after its route was cleared, and an RTMP output whose server is down.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Gateway, Peers, eventually, launchBrowser, openLiveDashboard, screenshotDir } from './gateway.mjs';

const gateway = new Gateway();
const peers = new Peers();
let browser;
let page;
let encoder;

// Free ports for the two RTMP stations: one with a server, one without.
const RTMP_UP = 19350;
const RTMP_DOWN = 19351;

const state = () => gateway.api('GET', '/api/state');
const openTab = (label) => page.getByRole('button', { name: label, exact: true }).click();
const sourceTile = (dragId) => page.locator(`[data-drag-id="${dragId}"]`);
const target = (dropId) => page.locator(`[data-drop-id="${dropId}"]`);
const shoot = (name) => page.screenshot({ path: join(screenshotDir, `dashboard-${name}.png`) });
const diagnosticsRow = (key) => page.locator(`.diagnostics-row[data-key="${key}"]`);
const showsPicture = (tile) =>
  tile
    .locator('.matrix-tile__thumb img')
    .evaluate((img) => img.complete && img.naturalWidth > 0)
    .catch(() => false);

before(async () => {
  // A picture that an earlier run left for the site about to be added.
  const thumbnails = join(gateway.dataFolder, 'thumbnails');
  mkdirSync(thumbnails, { recursive: true });
  const made = spawnSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=red:s=64x36', '-frames:v', '1',
    '-y', join(thumbnails, 'site-1.jpg')]);
  assert.equal(made.status, 0, String(made.stderr));
  await gateway.start();
  await gateway.api('POST', '/api/sites', { name: 'North field' });
  await gateway.api('POST', '/api/stations', { name: 'vMix Main', host: '127.0.0.1' });
  for (const [name, port] of [['Stream', RTMP_UP], ['Backup', RTMP_DOWN]]) {
    await gateway.api('POST', '/api/stations', { name, host: '127.0.0.1', protocol: 'Rtmp', dest_port: port, dest_path: 'live/x' });
  }
  browser = await launchBrowser();
  page = await openLiveDashboard(browser, { width: 1280, height: 720 });
});

after(async () => {
  await browser?.close();
  await peers.stop();
  await gateway.remove();
});

describe('Operate says what is on air', () => {
  it('never shows a picture an earlier run left as the feed', async () => {
    const tile = sourceTile('site:site-1');
    await tile.locator('.matrix-tile__placeholder', { hasText: 'no preview' }).waitFor();
    assert.equal(await showsPicture(tile), false);
  });

  it("says the slate is on air on a slot whose site died and on a return feed, with no picture of the site", async () => {
    const station = peers.listenStation(12011);
    encoder = peers.pushSite(5001, undefined, { h264: true });
    await gateway.api('POST', '/api/route', { station_id: 'vmix-1', slot: 1, source: { RemoteSite: { site_id: 'site-1' } } });
    const slot = target('slot:vmix-1:1');
    await eventually(() => showsPicture(slot), "the site's live picture on its slot", 40_000);
    await eventually(async () => (await slot.getAttribute('title')) === 'Connected and routed', 'the push to connect');

    await peers.stopOne(encoder);
    await slot.locator('.matrix-tile__placeholder--slate', { hasText: 'slate on air' }).waitFor({ timeout: 30_000 });
    assert.equal(await slot.getAttribute('title'), 'Connected and routed — slate on air: North field sends nothing');
    assert.equal(await slot.locator('.matrix-tile__thumb img').count(), 0, "no picture of the silent site");
    // Still connected and routed: the station gets the slate.
    assert.equal(await slot.evaluate((el) => getComputedStyle(el).borderTopColor), 'rgb(63, 174, 82)');
    const got = station.bytes;
    await eventually(() => station.bytes > got + 10_000, 'the slate at the station');

    // A site's monitor calls for its return feed, with nothing routed back.
    peers.receiveReturn(1);
    const zone = target('return:site-1');
    await zone.locator('.return-drop-zone__slate', { hasText: 'slate on air' }).waitFor({ timeout: 30_000 });
    assert.equal(await zone.locator('.return-drop-zone__text').textContent(), 'no return feed · slate on air');
    await shoot('operate-1280x720-slate');

    await openTab('Diagnostics');
    for (const key of ['station-vmix-1-slot-1', 'site-site-1-return']) {
      await diagnosticsRow(key).locator('.diagnostics-slate', { hasText: 'slate on air' }).waitFor();
    }
    await openTab('Operate');

    // The site is back: its picture, and no more slate.
    encoder = peers.pushSite(5001, undefined, { h264: true });
    await slot.locator('.matrix-tile__placeholder--slate').waitFor({ state: 'detached', timeout: 30_000 });
    await eventually(() => showsPicture(slot), "the site's picture again", 40_000);
  });

  it('says which feed an RTMP station still sends after its route was cleared with ×', async () => {
    peers.rtmpServer(RTMP_UP, 'live/x');
    await gateway.api('POST', '/api/stations/vmix-2/source', { RemoteSite: { site_id: 'site-1' } });
    const stream = target('dest:vmix-2');
    await eventually(async () => (await stream.getAttribute('title')) === 'Sending', 'the output to send', 60_000);

    await stream.getByRole('button', { name: 'Disconnect North field from Stream' }).click();
    await stream.locator('.matrix-tile__routed--held', { hasText: 'still sending North field' }).waitFor();
    assert.deepEqual((await state()).stations.find((s) => s.id === 'vmix-2').source, 'None');
    assert.equal(await stream.getAttribute('title'), 'Sending — still sending North field, whose route was cleared');
    assert.equal(await stream.locator('.matrix-tile__placeholder', { hasText: 'empty' }).count(), 0);
    await eventually(() => showsPicture(stream), 'the picture of what still goes out', 40_000);
  });

  it('shows why an RTMP station whose server is down gets nothing, on its tile, in Diagnostics and in the log', async () => {
    await gateway.api('POST', '/api/stations/vmix-3/source', { RemoteSite: { site_id: 'site-1' } });
    const backup = target('dest:vmix-3');
    const refused = `ffmpeg output to rtmp://127.0.0.1:${RTMP_DOWN} failed: Connection refused`;
    await backup.locator('.matrix-tile__error', { hasText: 'Connection refused' }).waitFor({ timeout: 60_000 });
    assert.equal(await backup.locator('.matrix-tile__error').getAttribute('title'), refused);
    assert.equal(await backup.getAttribute('title'), 'Not sending — retrying');
    assert.equal(await backup.evaluate((el) => getComputedStyle(el).borderTopColor), 'rgb(224, 82, 82)');
    await shoot('operate-1280x720-outputs-on-air');

    await openTab('Diagnostics');
    const row = diagnosticsRow('station-vmix-3-output');
    await row.locator('td', { hasText: refused }).waitFor();
    assert.match(await row.textContent(), /^Output.*Offline.*from site-1/);
    await shoot('diagnostics-1280x720-outputs');
    await openTab('Operate');

    // Said in the log once, although FFmpeg is started again and again.
    const log = readFileSync(join(gateway.dataFolder, 'vantorelle.log'), 'utf8').split('\n');
    assert.equal(log.filter((line) => line === refused).length, 1, log.join('\n'));
    assert.equal(log.filter((line) => line.includes('live/x')).length, 0, 'the stream path stays out of the log');
  });

  it("describes in Help the looks the board shows", async () => {
    await openTab('Help');
    const section = async (heading) =>
      page.locator('.doc-page__section', { has: page.getByRole('heading', { name: heading, exact: true }) }).textContent();
    const dots = await section('Status dots');
    for (const words of [
      'Not connected — retrying',
      'Not sending — retrying',
      'Connected, nothing routed here',
      'Idle — nothing being sent',
      'Connected and routed',
      'Sending',
      'slate on air',
      'still sending',
    ]) {
      assert.ok(dots.includes(words), `Status dots do not mention "${words}"`);
    }
    for (const colour of ['Red', 'Amber', 'Green']) assert.ok(dots.includes(colour), colour);
    assert.ok(!dots.includes('Yellow'), 'the board draws no yellow');
    assert.match(await section('Settings'), /ingest port/);
    assert.doesNotMatch(await section('Settings'), /shows the resulting address/);
    await shoot('help-1280x720');
    await openTab('Operate');
  });
});
