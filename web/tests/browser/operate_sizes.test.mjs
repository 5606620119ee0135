// Operate as operators use it: at 1280x720 and on a 768 px tablet, aiming a
// drop with the pointer, routing from the keyboard, and single outputs that
// keep no connection.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import {
  Gateway,
  Peers,
  dragOnto,
  dragPointerOnto,
  eventually,
  launchBrowser,
  openLiveDashboard,
  screenshotDir,
} from './gateway.mjs';

const gateway = new Gateway();
const peers = new Peers();
let browser;
let page;

const state = () => gateway.api('GET', '/api/state');
const openTab = (label) => page.getByRole('button', { name: label, exact: true }).click();
const sourceTile = (dragId) => page.locator(`[data-drag-id="${dragId}"]`);
const target = (dropId) => page.locator(`[data-drop-id="${dropId}"]`);
const dialog = () => page.getByRole('alertdialog');
const shoot = (name) => page.screenshot({ path: join(screenshotDir, `dashboard-${name}.png`) });
const addSite = (name) => gateway.api('POST', '/api/sites', { name });

// Every tile and drop target, and the text that tells one from another,
// entirely in view: inside the window and inside its grid's visible box, so
// nothing needs a scroll bar to be reached or read. With `scrolling`, a grid
// may scroll, but each tile must still fit its grid's box whole.
async function hiddenParts({ scrolling = false } = {}) {
  return page.evaluate((scrolling) => {
    const problems = [];
    const seen = (el, what) => {
      const r = el.getBoundingClientRect();
      const gridEl = el.closest('.matrix-grid');
      const grid = gridEl?.getBoundingClientRect();
      const box = grid ?? { top: 0, bottom: innerHeight, left: 0, right: innerWidth };
      if (scrolling && gridEl) {
        if (r.height > Math.min(innerHeight, box.bottom) - Math.max(0, box.top) + 0.5)
          problems.push(`${what}: ${Math.round(r.height)} px high in a grid of ${Math.round(box.bottom - box.top)}`);
      } else if (r.top < Math.max(0, box.top) - 0.5 || r.bottom > Math.min(innerHeight, box.bottom) + 0.5) {
        problems.push(`${what}: rows ${Math.round(r.top)}-${Math.round(r.bottom)} outside ${Math.round(box.top)}-${Math.round(Math.min(innerHeight, box.bottom))}`);
      }
      if (r.left < -0.5 || r.right > innerWidth + 0.5) problems.push(`${what}: columns ${Math.round(r.left)}-${Math.round(r.right)}`);
    };
    for (const el of document.querySelectorAll('[data-drag-id], [data-drop-id]'))
      seen(el, el.getAttribute('data-drag-id') ?? el.getAttribute('data-drop-id'));
    for (const el of document.querySelectorAll('.matrix-tile__name, .return-drop-zone__text, .matrix-tile__routed')) {
      if (el.scrollWidth > el.clientWidth + 1) problems.push(`"${el.textContent}" cut off sideways`);
      seen(el, `"${el.textContent}"`);
    }
    for (const el of document.querySelectorAll('.app__nav button')) seen(el, `the ${el.textContent} button`);
    return problems;
  }, scrolling);
}

// Whether the drop target is entirely in view: inside the window and inside
// its grid's visible box.
const inView = (dropId) =>
  target(dropId).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const grid = el.closest('.matrix-grid').getBoundingClientRect();
    return r.top >= Math.max(0, grid.top) - 0.5 && r.bottom <= Math.min(innerHeight, grid.bottom) + 0.5 &&
      r.left >= -0.5 && r.right <= innerWidth + 0.5;
  });
const overId = async () => {
  const over = page.locator('.matrix-tile--over, .return-drop-zone--over');
  return (await over.count()) === 0 ? null : over.first().getAttribute('data-drop-id');
};

// Picks a tile up with the space bar and steps right with the arrow keys,
// `presses` times or until `until` is the target; each target it stops on
// must be in view. Returns the stops; the tile is still held.
async function stepByKeys(dragId, { presses = 40, until = null } = {}) {
  const tile = sourceTile(dragId);
  assert.equal(await tile.getAttribute('tabindex'), '0');
  await tile.focus();
  await page.keyboard.press('Space');
  await tile.and(page.locator('.matrix-tile--picked')).waitFor();
  const stops = [];
  let at = null;
  for (let n = 0; n < presses && (until === null || at !== until); n++) {
    const before = at;
    await page.keyboard.press('ArrowRight');
    at = await eventually(async () => {
      const now = await overId();
      return now !== null && now !== before && now;
    }, 'the next target');
    await eventually(() => inView(at), `${at} in view`, 5_000);
    stops.push(at);
  }
  return stops;
}

// Routes a tile from the keyboard onto a target, dropping it with `key`.
async function routeByKeys(dragId, dropId, key = 'Enter') {
  const stops = await stepByKeys(dragId, { until: dropId });
  assert.equal(stops.at(-1), dropId);
  await page.keyboard.press(key);
}

// Answers the open replacement question with the keyboard alone, after
// checking that the keyboard cannot leave it: Cancel.
async function answersWithTheKeyboardOnly() {
  const focused = () =>
    page.evaluate(() => ({
      inDialog: document.activeElement?.closest('[role="alertdialog"]') !== null,
      name: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent,
    }));
  assert.equal((await focused()).inDialog, true);

  // A second Space picks nothing up under the question.
  await page.keyboard.press('Space');
  assert.equal(await page.locator('.matrix-tile--picked').count(), 0);
  await dialog().waitFor();

  // Tab and Shift+Tab go round the dialog's two buttons only.
  const seen = new Set();
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    const now = await focused();
    assert.equal(now.inDialog, true, `${key} left the dialog for ${now.name}`);
    seen.add(now.name);
  }
  assert.deepEqual([...seen].sort(), ['Cancel', 'Replace']);

  // Enter answers the question, on the button that has the focus.
  for (let n = 0; n < 2 && (await focused()).name !== 'Cancel'; n++) await page.keyboard.press('Tab');
  assert.equal((await focused()).name, 'Cancel');
  await page.keyboard.press('Enter');
  await dialog().waitFor({ state: 'detached' });
}

before(async () => {
  await gateway.start();
  browser = await launchBrowser();
  page = await openLiveDashboard(browser, { width: 1280, height: 720 });
});

after(async () => {
  await browser?.close();
  await peers.stop();
  await gateway.remove();
});

describe('Operate at the sizes operators use', () => {
  it('shows every target and label of four sites at 1280x720, also under an error banner', async () => {
    for (const name of ['North field', 'South field', 'Harbour cam', 'Stadium gate']) await addSite(name);
    await gateway.api('POST', '/api/stations', { name: 'vMix Main', host: '127.0.0.1' });
    await gateway.api('POST', '/api/stations', { name: 'Stream', host: '127.0.0.1', protocol: 'Rtmp', dest_port: 9 });
    await eventually(async () => (await page.locator('[data-drop-id]').count()) === 4 + 3 + 1, 'every target');
    await eventually(async () => (await hiddenParts()).length === 0, 'everything in view', 5_000).catch(async () =>
      assert.deepEqual(await hiddenParts(), []),
    );
    assert.equal(await page.locator('.matrix-grid--scrollable').count(), 0);
    await shoot('operate-1280x720');

    // Routed, each destination says from what, on a line of its own.
    const fromSite = (n) => ({ RemoteSite: { site_id: `site-${n}` } });
    for (const slot of [1, 3]) await gateway.api('POST', '/api/route', { station_id: 'vmix-1', slot, source: fromSite(slot) });
    try {
      await eventually(async () => (await page.locator('.matrix-tile__routed').count()) === 2, 'the routed lines');

      // A refused drop: the banner takes room, the board makes room for it,
      // without cutting a word of what is routed.
      await dragOnto(page, sourceTile('station:vmix-1'), target('slot:vmix-1:2'));
      await page.getByRole('alert').waitFor();
      await eventually(async () => (await hiddenParts()).length === 0, 'everything in view under the banner', 5_000).catch(
        async () => assert.deepEqual(await hiddenParts(), []),
      );
      await shoot('operate-1280x720-error');
      await page.getByRole('button', { name: 'Dismiss error' }).click();
    } finally {
      // The tests after this one start from unrouted slots.
      for (const slot of [1, 3]) await gateway.api('POST', '/api/route', { station_id: 'vmix-1', slot, source: 'None' });
    }
    await eventually(async () => (await page.locator('.matrix-tile__routed').count()) === 0, 'the routes cleared');
  });

  it('keeps the program output on screen with six sites', async () => {
    await addSite('River bank');
    await addSite('Town hall');
    await eventually(async () => (await page.locator('[data-drag-id]').count()) === 7, 'seven source tiles');
    await eventually(async () => (await hiddenParts()).length === 0, 'everything in view', 5_000).catch(async () =>
      assert.deepEqual(await hiddenParts(), []),
    );
    await shoot('operate-1280x720-six-sites');
  });

  it('routes the return zone under the pointer, however the tile was taken hold of', async () => {
    const zone = target('return:site-1');
    const programOut = sourceTile('station:vmix-1');
    for (const grabY of [25, -25]) {
      await dragPointerOnto(page, programOut, grabY, zone);
      await zone.getByText('return: vMix Main').waitFor();
      const now = await state();
      assert.deepEqual(now.return_routes['site-1'], { StationProgramOut: { station_id: 'vmix-1' } }, `grabbed at ${grabY}`);
      assert.deepEqual(
        Object.entries(now.routes).filter(([, source]) => source !== 'None'),
        [],
        `no slot routed, grabbed at ${grabY}`,
      );
      assert.equal(await dialog().count(), 0);
      const clear = zone.getByRole('button', { name: 'Disconnect return feed' });
      if (grabY > 0) {
        await clear.click();
      } else {
        // From the keyboard: Enter on the button inside the tile clears the
        // return feed; it does not pick the tile up.
        await clear.focus();
        await page.keyboard.press('Enter');
      }
      await zone.getByText('no return feed').waitFor();
      assert.equal(await page.locator('.matrix-tile--picked').count(), 0);
    }
  });

  it('routes from the keyboard, and Escape closes the replacement question', async () => {
    await routeByKeys('site:site-1', 'slot:vmix-1:1');
    await eventually(async () => JSON.stringify((await state()).routes['vmix-1:1']) === '{"RemoteSite":{"site_id":"site-1"}}', 'the route');
    await target('slot:vmix-1:1').locator('.matrix-tile__routed', { hasText: 'North field' }).waitFor();
    // A screen reader hears names, not identifiers.
    await page.getByText('North field was dropped on Slot 1 on vMix Main.').waitFor({ state: 'attached' });

    await routeByKeys('site:site-2', 'slot:vmix-1:1');
    await dialog().waitFor();
    await shoot('operate-1280x720-replace');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual((await state()).routes['vmix-1:1'], { RemoteSite: { site_id: 'site-1' } });
  });

  // The question raised from the keyboard holds the keyboard: neither Space
  // nor Tab reaches the board behind it, and the focus goes back to the tile
  // it came from.
  it('keeps the focus inside the replacement question and gives it back when it closes', async () => {
    const focused = () => page.evaluate(() => ({ dragId: document.activeElement?.getAttribute('data-drag-id') }));
    await routeByKeys('site:site-2', 'slot:vmix-1:1', 'Space');
    await dialog().waitFor();
    try {
      await answersWithTheKeyboardOnly();
    } finally {
      // The tests after this one start with the question closed.
      if ((await dialog().count()) > 0) await dialog().getByRole('button', { name: 'Cancel' }).click({ force: true });
    }
    assert.deepEqual((await state()).routes['vmix-1:1'], { RemoteSite: { site_id: 'site-1' } });
    assert.equal((await focused()).dragId, 'site:site-2');
  });

  // A site's tile takes no return zone: held over one, the zone does not
  // light up and nothing happens; from the keyboard it never stops there.
  it('offers a site tile only the targets that take it', async () => {
    const zone = target('return:site-3');
    const before = await state();
    await dragOnto(page, sourceTile('site:site-1'), zone, async () => {
      // Whatever the page does with the last move is drawn by now.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.locator('.matrix-tile--dragging').waitFor();
      assert.equal(await overId(), null);
    });
    assert.equal(await dialog().count(), 0);
    assert.equal(await page.getByRole('alert').count(), 0);
    const after = await state();
    assert.deepEqual([after.routes, after.return_routes], [before.routes, before.return_routes]);

    const stops = await stepByKeys('site:site-1', { presses: 8 });
    await page.keyboard.press('Escape');
    assert.deepEqual(stops.slice(0, 4), ['slot:vmix-1:1', 'slot:vmix-1:2', 'slot:vmix-1:3', 'dest:vmix-2']);
    assert.ok(stops.every((id) => !id.startsWith('return:')), stops.join(' '));
  });

  it('shows a UDP or RTMP output as sending or idle, never as a failed connection', async () => {
    peers.pushSite(5001);
    await gateway.api('POST', '/api/stations', {
      name: 'Decoder',
      host: '127.0.0.1',
      protocol: 'UdpMpegTs',
      dest_port: 23000,
    });
    await gateway.api('POST', '/api/stations/vmix-3/source', { RemoteSite: { site_id: 'site-1' } });
    const decoder = target('dest:vmix-3');
    const stream = target('dest:vmix-2');
    await eventually(async () => (await decoder.getAttribute('title')) === 'Sending', 'the UDP output to send', 40_000);
    assert.match(await decoder.locator('.traffic-stat').textContent(), /^.* · up \d\d:\d\d:\d\d$/);
    // The RTMP station is routed nothing: idle, in amber, not red.
    assert.equal(await stream.getAttribute('title'), 'Idle — nothing being sent');
    assert.equal(await stream.evaluate((el) => getComputedStyle(el).borderTopColor), 'rgb(217, 164, 65)');
    await shoot('operate-1280x720-outputs');
  });
});

describe('Operate and Diagnostics at 768 px', () => {
  before(async () => {
    await page.setViewportSize({ width: 768, height: 1024 });
  });

  // Seven sources and five destinations cannot all show at once here: the
  // grids scroll, but every tile fits whole and every label reads in full.
  it('wraps the navigation and shows every target with a label that tells it apart', async () => {
    await openTab('Operate');
    await eventually(async () => (await hiddenParts({ scrolling: true })).length === 0, 'everything reachable', 5_000).catch(
      async () => assert.deepEqual(await hiddenParts({ scrolling: true }), []),
    );
    await shoot('operate-768');
  });

  it('reaches a slot out of view by dragging towards it', async () => {
    const slot = target('dest:vmix-3');
    await page.locator('.matrix-grid').nth(1).evaluate((grid) => grid.scrollTo(0, 0));
    await dragOnto(page, sourceTile('site:site-2'), page.locator('.matrix-grid').nth(1), async () => {
      // Held at the grid's lower edge, the grid scrolls the slot into view.
      const grid = await page.locator('.matrix-grid').nth(1).boundingBox();
      await page.mouse.move(grid.x + grid.width / 2, grid.y + grid.height - 5, { steps: 5 });
      await eventually(async () => {
        const box = await slot.boundingBox();
        return box.y + box.height / 2 < grid.y + grid.height - 20;
      }, 'the grid to scroll');
      const box = await slot.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
    });
    await dialog().waitFor();
    assert.match(await dialog().locator('p').textContent(), /^Decoder is currently routed to North field\. Replace it with South field\?$/);
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('fits all ten Diagnostics columns without sideways scrolling', async () => {
    await openTab('Diagnostics');
    await page.locator('.diagnostics-table').waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
    for (const header of ['RTT', 'Loss', 'Last Error']) {
      const box = await page.locator('.diagnostics-table th', { hasText: header }).boundingBox();
      assert.ok(box.x + box.width <= 768, `${header} ends at ${box.x + box.width}`);
    }
    await shoot('diagnostics-768');
  });
});

// Every target is reached from the keyboard and brought into view at every
// size the board is laid out for, and nothing that says what is routed is
// cut, with an error banner or without.
describe('Operate at every supported size', () => {
  before(async () => {
    await gateway.api('POST', '/api/route', { station_id: 'vmix-1', slot: 2, source: { RemoteSite: { site_id: 'site-2' } } });
    await gateway.api('POST', '/api/stations/vmix-2/source', { RemoteSite: { site_id: 'site-3' } });
  });

  for (const [width, height] of [[1920, 1080], [1280, 720], [768, 1024]]) {
    it(`reaches and shows every target at ${width}x${height}, and cuts no routed line under a banner`, async () => {
      await page.setViewportSize({ width, height });
      await openTab('Operate');
      const scrolling = width < 1280;
      const all = await page.locator('[data-drop-id]').evaluateAll((els) => els.map((el) => el.getAttribute('data-drop-id')));
      assert.equal(all.length, 6 + 3 + 2);

      // A program output takes every target: one round visits each once.
      const stops = await stepByKeys('station:vmix-1', { presses: all.length });
      assert.deepEqual([...stops].sort(), [...all].sort());
      // Nothing held is drawn over the header.
      const header = await page.locator('.app__header').boundingBox();
      assert.equal(
        await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.app__header') !== null, [
          header.x + header.width / 2,
          header.y + header.height / 2,
        ]),
        true,
      );
      await page.keyboard.press('Escape');
      await page.locator('.matrix-tile--picked').waitFor({ state: 'detached' });

      // A site takes only the slots and single inputs.
      const siteStops = await stepByKeys('site:site-6', { presses: 5 });
      await page.keyboard.press('Escape');
      assert.deepEqual(siteStops, all.filter((id) => !id.startsWith('return:')));

      // Refused from the keyboard: a program output onto its own free slot.
      await routeByKeys('station:vmix-1', 'slot:vmix-1:3');
      await page.getByRole('alert').waitFor();
      await eventually(async () => (await hiddenParts({ scrolling })).length === 0, 'every routed line in view', 5_000).catch(
        async () => assert.deepEqual(await hiddenParts({ scrolling }), []),
      );
      assert.ok((await page.locator('.matrix-tile__routed').count()) >= 3);
      await shoot(`operate-${width}x${height}-error`);
      await page.getByRole('button', { name: 'Dismiss error' }).click();
      await page.getByRole('alert').waitFor({ state: 'detached' });
    });
  }
});
