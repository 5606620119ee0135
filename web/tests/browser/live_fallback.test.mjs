// The dashboard when the gateway refuses it a live-state websocket: other
// clients hold every one the gateway gives out.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { Gateway, ORIGIN, eventually, launchBrowser, screenshotDir } from './gateway.mjs';

const gateway = new Gateway();
let browser;
let page;
const held = [];

const UPGRADE =
  'GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n' +
  'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n';

// Opens a live-state websocket from `localAddress` and keeps it, reading and
// dropping its frames; resolves to whether the gateway took it.
function holdWebsocket(localAddress) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port: 8080, localAddress }, () => socket.write(UPGRADE));
    let head = '';
    socket.on('data', (chunk) => {
      if (head === null) return;
      head += chunk.toString('latin1');
      if (!head.includes('\r\n')) return;
      const accepted = head.startsWith('HTTP/1.1 101 ');
      head = null;
      if (accepted) held.push(socket);
      else socket.destroy();
      resolve(accepted);
    });
    socket.on('error', reject);
  });
}

before(async () => {
  await gateway.start();
  await gateway.api('POST', '/api/sites', { name: 'North field' });
  // Eight other clients take their share each, which is the whole budget.
  let taken = 0;
  for (let host = 2; host <= 9; host++) {
    for (let i = 0; i < 16; i++) if (await holdWebsocket(`127.0.0.${host}`)) taken++;
  }
  assert.equal(taken, 128);
  assert.equal(await holdWebsocket('127.0.0.10'), false);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
});

after(async () => {
  for (const socket of held) socket.destroy();
  await browser?.close();
  await gateway.remove();
});

describe('dashboard without a live connection', () => {
  it('shows the fetched state, says it is not live, and goes live once a websocket is free', async () => {
    await page.goto(`${ORIGIN}/`);
    await page.getByText('North field', { exact: true }).waitFor();
    const notice = page.getByRole('status').filter({ hasText: 'No live connection' });
    await notice.waitFor();
    assert.match(
      await notice.textContent(),
      /^No live connection to the gateway — retrying\. Shown: its state fetched at .+, refreshed every 2 s, not live\.$/,
    );
    assert.equal(await page.locator('.app__status').textContent(), 'disconnected');
    // The state is current, so the board is not dimmed as an old one is.
    const board = page.locator('.matrix-board');
    assert.equal(await board.evaluate((el) => getComputedStyle(el).opacity), '1');
    // Changes still reach the board, by the next fetch.
    await gateway.api('POST', '/api/sites', { name: 'South field' });
    await page.getByText('South field', { exact: true }).waitFor();
    await page.screenshot({ path: join(screenshotDir, 'live-fallback.png'), fullPage: true });

    // A websocket comes free: the board is live again.
    held.pop().destroy();
    await eventually(async () => (await page.locator('.app__status').textContent()) === 'live', 'the live pill');
    await notice.waitFor({ state: 'detached' });
    assert.ok(await page.getByText('South field', { exact: true }).isVisible());
  });
});
