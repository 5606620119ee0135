// Setup in Chromium against the real gateway: the forms, the cards, their
// editors and the slate, with what each sends checked on the wire.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Gateway, ORIGIN, Peers, eventually, launchBrowser, screenshotDir } from './gateway.mjs';

const gateway = new Gateway();
const peers = new Peers();
const scratch = mkdtempSync(join(tmpdir(), 'vantorelle-setup-'));
let browser;
let page;
// Every API request the page sends other than reads: method, path and body.
const sent = [];

const state = () => gateway.api('GET', '/api/state');
const openTab = (label) => page.getByRole('button', { name: label, exact: true }).click();
const card = (id) => page.locator(`.config-card[data-id="${id}"]`);
const sentTo = (method, path) => sent.filter((r) => r.method === method && r.path === path);

// The preview's picture size once it has loaded.
async function previewSize() {
  const img = page.getByAltText('Current no-signal slate');
  return eventually(
    () => img.evaluate((el) => el.complete && el.naturalWidth > 0 && `${el.naturalWidth}x${el.naturalHeight}`),
    'the slate preview to load',
  );
}

before(async () => {
  await gateway.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (req.method() !== 'GET' && url.pathname.startsWith('/api/')) {
      sent.push({ method: req.method(), path: url.pathname, body: req.postData() });
    }
  });
  await page.goto(`${ORIGIN}/`);
  await page.locator('.app__status', { hasText: /^live$/ }).waitFor();
  await openTab('Setup');
});

after(async () => {
  await browser?.close();
  await peers.stop();
  await gateway.remove();
  rmSync(scratch, { recursive: true, force: true });
});

describe('Setup', () => {
  it('starts empty; the interface list in a loopback-only namespace is empty', async () => {
    await page.getByText('No sources yet.').waitFor();
    await page.getByText('No destinations yet.').waitFor();
    await page.getByText(/^No non-loopback interfaces detected on this machine\.$|^\d+\.\d+\.\d+\.\d+/).first().waitFor();
  });

  it('adds a site and shows its ingest port, return port and stream id', async () => {
    const name = page.getByPlaceholder('Field encoder name');
    const add = page.getByRole('button', { name: 'Add source' });
    await name.fill('   ');
    await add.click();
    await page.getByLabel('Source protocol').selectOption('Ndi');
    await page.getByLabel('NDI source').waitFor();
    assert.equal(await page.getByLabel('NDI source').locator('option').first().textContent(), 'No NDI sources found yet…');
    await name.fill('Studio NDI');
    await add.click();
    assert.deepEqual(sentTo('POST', '/api/sites'), [], 'a blank name, or NDI without a source, sends nothing');

    await page.getByLabel('Source protocol').selectOption('Srt');
    await name.fill('  North <b>field</b>  ');
    await add.click();
    const site = card('site-1');
    await site.waitFor();
    assert.equal(await site.locator('.config-card__name').textContent(), 'North <b>field</b>');
    assert.equal(await name.inputValue(), '');
    assert.deepEqual(await site.locator('code').allTextContents(), ['5001', '5000', 'return_site_1']);
    assert.match(await site.textContent(), /Ingest: 5001 Return: 5000/);
    assert.deepEqual(JSON.parse(sentTo('POST', '/api/sites')[0].body), { name: 'North <b>field</b>', protocol: 'Srt' });
    assert.equal(await site.getByRole('button', { name: 'SRT settings' }).count(), 1);
  });

  it('shows the 422 for a host name under the form and keeps the inputs', async () => {
    await page.getByPlaceholder('Destination name').fill('Studio');
    await page.getByPlaceholder('Host (e.g. 192.168.50.4)').fill('studio');
    await page.getByRole('button', { name: 'Add destination' }).click();
    const error = page.locator('.app__stations .add-form__error');
    await error.waitFor();
    // The gateway's body reader refuses it before any handler: its reason phrase.
    assert.match(await error.textContent(), /^422 \S/);
    assert.equal(await page.getByPlaceholder('Host (e.g. 192.168.50.4)').inputValue(), 'studio');
    assert.deepEqual((await state()).stations, []);
  });

  it('adds an RTMP destination without a path and sends no dest_path', async () => {
    await page.getByPlaceholder('Destination name').fill('Stream');
    // A host of its own: the gateway counts every station's program-out port
    // on a host, and the SRT station below uses 127.0.0.1.
    await page.getByPlaceholder('Host (e.g. 192.168.50.4)').fill('127.0.0.2');
    await page.getByLabel('Destination protocol').selectOption('Rtmp');
    await page.getByPlaceholder('Dest port').fill('1935');
    await page.getByRole('button', { name: 'Add destination' }).click();
    await card('vmix-1').waitFor();
    assert.deepEqual(JSON.parse(sentTo('POST', '/api/stations').at(-1).body), {
      name: 'Stream',
      host: '127.0.0.2',
      protocol: 'Rtmp',
      dest_port: 1935,
    });
    assert.equal(await card('vmix-1').locator('.config-card__host').textContent(), '127.0.0.2:1935');
    assert.match(await card('vmix-1').textContent(), /YouTube \/ Twitch \/ Facebook \/ RTMP server/);
    assert.equal(await card('vmix-1').getByRole('button', { name: /Edit ports/ }).count(), 0);
    // The card can come with the state broadcast before the add's own answer,
    // which is what clears the form's earlier error.
    await page.locator('.app__stations .add-form__error').waitFor({ state: 'detached' });
  });

  it("edits a station's ports, refusing a port its three slots cannot have", async () => {
    await page.getByLabel('Destination protocol').selectOption('Srt');
    await page.getByPlaceholder('Destination name').fill('Studio A');
    await page.getByPlaceholder('Host (e.g. 192.168.50.4)').fill('127.0.0.1');
    await page.getByRole('button', { name: 'Add destination' }).click();
    const studio = card('vmix-2');
    await studio.getByRole('button', { name: 'Edit ports', exact: true }).click();
    const port = studio.getByLabel('Slot 1 port');
    assert.equal(await port.inputValue(), '12021');

    const before = sentTo('POST', '/api/stations/vmix-2/ports').length;
    for (const bad of ['', '0', '65534', '70000']) {
      await port.fill(bad);
      await studio.getByRole('button', { name: 'Save' }).click();
      assert.equal(
        await studio.locator('.settings-page__error').textContent(),
        'Slot 1 port must be a whole number from 1 to 65533.',
        `port ${JSON.stringify(bad)}`,
      );
    }
    assert.equal(sentTo('POST', '/api/stations/vmix-2/ports').length, before, 'a refused port sends nothing');

    await port.fill('13000');
    await studio.getByRole('button', { name: 'Save' }).click();
    await studio.getByRole('button', { name: 'Edit ports (custom)' }).waitFor();
    assert.equal((await state()).stations[1].slot_base_port, 13000);
    await openTab('Operate');
    await page.getByText('Studio A · Slot 3 :13002').waitFor();
    await openTab('Setup');

    // Back to the defaults.
    await studio.getByRole('button', { name: 'Edit ports (custom)' }).click();
    assert.equal(await port.inputValue(), '13000');
    await studio.getByRole('button', { name: 'Use defaults' }).click();
    await studio.getByRole('button', { name: 'Edit ports', exact: true }).waitFor();
    assert.equal((await state()).stations[1].slot_base_port, null);
  });

  it('masks the SRT passphrase and never shows the stored one', async () => {
    const secret = 'correct horse battery staple';
    const studio = card('vmix-2');
    await studio.getByRole('button', { name: 'Edit ports', exact: true }).click();
    await studio.getByLabel('SRT latency (ms)').fill('200');
    await studio.getByLabel('SRT passphrase').fill(secret);
    await studio.getByRole('button', { name: 'Save' }).click();
    await studio.getByRole('button', { name: 'Edit ports (custom)' }).waitFor();
    const stored = (await state()).stations[1];
    assert.equal(stored.srt_latency_ms, 200);
    assert.notEqual(stored.srt_passphrase, secret);

    await page.reload();
    await openTab('Setup');
    await studio.getByRole('button', { name: 'Edit ports (custom)' }).click();
    const field = studio.getByLabel('SRT passphrase');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.inputValue(), stored.srt_passphrase);
    assert.equal(await studio.getByLabel('SRT latency (ms)').inputValue(), '200');

    const site = card('site-1');
    await site.getByRole('button', { name: 'SRT settings' }).click();
    assert.equal(await site.getByLabel('SRT passphrase').getAttribute('type'), 'password');
    await site.getByLabel('SRT latency (ms)').fill('  ');
    await site.getByLabel('SRT passphrase').fill('   ');
    await site.getByRole('button', { name: 'Save' }).click();
    await site.getByRole('button', { name: 'SRT settings' }).waitFor();
    assert.deepEqual(JSON.parse(sentTo('POST', '/api/sites/site-1/srt-config').at(-1).body), {
      latency_ms: null,
      passphrase: null,
    });
  });

  it('replaces the slate preview on upload, keeps it when an upload fails, and resets it', async () => {
    const builtIn = await previewSize();
    const picture = join(scratch, 'slate.png');
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=navy:size=64x36',
      '-frames:v', '1', '-y', picture]);
    const chooser = page.getByLabel('Slate picture');
    const upload = page.getByRole('button', { name: 'Upload' });
    assert.ok(await upload.isDisabled());
    await chooser.setInputFiles(picture);
    await upload.click();
    await eventually(async () => (await previewSize()) === '64x36', 'the uploaded picture in the preview');
    assert.ok(await upload.isDisabled(), 'the chosen file is forgotten');

    // Larger than the gateway takes: refused, the picture stays.
    const tooLarge = join(scratch, 'huge.png');
    writeFileSync(tooLarge, Buffer.alloc(2_097_153, 1));
    await chooser.setInputFiles(tooLarge);
    await upload.click();
    // Said beside the panel and in the banner alike.
    const panelRefusal = page.locator('.slate-image-panel').getByRole('alert');
    await panelRefusal.filter({ hasText: /^413 / }).waitFor();
    await page.locator('.app__error').filter({ hasText: /^413 / }).waitFor();
    assert.equal(await previewSize(), '64x36');
    await page.getByRole('button', { name: 'Dismiss error' }).click();

    // Not a picture the slate can show: the gateway says why, the picture stays.
    const notAPicture = join(scratch, 'notes.png');
    writeFileSync(notAPicture, 'meeting notes, not a picture');
    await chooser.setInputFiles(notAPicture);
    await upload.click();
    const refused = "422 The slate picture was not changed: the file isn't a PNG, JPEG, GIF or WebP picture that can be read.";
    await panelRefusal.filter({ hasText: refused }).waitFor();
    await page.locator('.app__error').filter({ hasText: refused }).waitFor();
    assert.equal(await previewSize(), '64x36');
    await page.screenshot({ path: join(screenshotDir, 'dashboard-setup-slate-refused.png') });
    await page.getByRole('button', { name: 'Dismiss error' }).click();

    // The next action takes the panel's refusal away.
    await page.getByRole('button', { name: 'Reset to default' }).click();
    await eventually(async () => (await previewSize()) === builtIn, 'the built-in picture again');
    assert.equal(await panelRefusal.count(), 0);
  });

  it('removes a station on the first click and shows live traffic', async () => {
    await card('vmix-1').getByRole('button', { name: 'Remove Stream' }).click();
    await card('vmix-1').waitFor({ state: 'detached' });
    peers.pushSite(5001);
    await card('site-1').locator('.traffic-stat--live').first().waitFor({ timeout: 30_000 });
    // A later state message gives a current rate.
    await eventually(async () => /\/s · /.test(await card('site-1').locator('.traffic-stat--live').first().textContent()), 'a rate');
    // Typing and an open editor survive the redraws that state messages bring.
    await page.getByPlaceholder('Field encoder name').fill('Half typed');
    const studio = card('vmix-2');
    await studio.getByLabel('Slot 1 port').fill('12345');
    const traffic = card('site-1').locator('.traffic-stat--live').first();
    const before = await traffic.textContent();
    await eventually(async () => (await traffic.textContent()) !== before, 'a redraw');
    assert.equal(await page.getByPlaceholder('Field encoder name').inputValue(), 'Half typed');
    assert.equal(await studio.getByLabel('Slot 1 port').inputValue(), '12345');
    await page.screenshot({ path: join(screenshotDir, 'dashboard-setup-live.png'), fullPage: true });
  });
});
