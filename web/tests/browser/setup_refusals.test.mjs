// A refused action in Setup, in Chromium at 1280x720 against the real
// gateway: the operator has scrolled down to the form, out of sight of the
// banner at the top of the page, so each form shows why it was refused
// beside the control that asked, inside the window, announced as an alert.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Gateway, ORIGIN, eventually, launchBrowser, screenshotDir } from './gateway.mjs';

const VIEWPORT = { width: 1280, height: 720 };
const gateway = new Gateway();
const scratch = mkdtempSync(join(tmpdir(), 'vantorelle-refusals-'));
const notAPicture = join(scratch, 'notes.png');
let browser;
let page;
// State messages the page has received over its live connection.
let stateMessages = 0;

const card = (id) => page.locator(`.config-card[data-id="${id}"]`);
const banner = () => page.locator('.app__error');
const slatePanel = () => page.locator('.slate-image-panel');
const sourcesForm = () => page.locator('.app__sites .add-form');
const destinationsForm = () => page.locator('.app__stations .add-form');
const picker = () => page.locator('.settings-page', { has: page.getByRole('heading', { name: 'Gateway interface' }) });
const credentials = () => page.locator('.settings-page__peplink');

// The box of `locator` must lie wholly inside the window.
async function assertInWindow(locator, what) {
  const box = await locator.boundingBox();
  assert.ok(box, `${what} is drawn`);
  const inside =
    box.x >= 0 && box.y >= 0 && box.x + box.width <= VIEWPORT.width && box.y + box.height <= VIEWPORT.height;
  assert.ok(inside, `${what} lies inside the ${VIEWPORT.width}x${VIEWPORT.height} window: ${JSON.stringify(box)}`);
}

// Where the operator has scrolled to before acting. `top`: the form at the
// window's top edge, so the banner's place is above the window. `bottom`:
// the control on the window's bottom edge, so a message drawn below it
// would be out of sight unless it is brought into view.
async function scrollFor(row, where) {
  const target = where === 'top' ? row.form() : row.control();
  await target.evaluate((el, block) => el.scrollIntoView({ block }), where === 'top' ? 'start' : 'end');
  if (where === 'top') assert.ok(await page.evaluate(() => window.scrollY > 0), `${row.name}: the page is scrolled`);
}

async function dismissBanner() {
  if ((await banner().count()) > 0) {
    await page.getByRole('button', { name: 'Dismiss error' }).click();
    await banner().waitFor({ state: 'detached' });
  }
}

// Each Setup form with an action the gateway refuses. `form` holds the
// message, `control` is what the operator acts on, `act` makes the request,
// `text` is the refusal expected, `banner` whether the action also feeds the
// banner (removals and the slate do).
const REFUSED_BY_THE_GATEWAY = [
  {
    name: 'slate-upload',
    form: slatePanel,
    control: () => page.getByRole('button', { name: 'Upload' }),
    act: async () => {
      await page.getByLabel('Slate picture').setInputFiles(notAPicture);
      await page.getByRole('button', { name: 'Upload' }).click();
    },
    text: "422 The slate picture was not changed: the file isn't a PNG, JPEG, GIF or WebP picture that can be read.",
    banner: true,
  },
  {
    name: 'add-destination',
    form: destinationsForm,
    control: () => page.getByRole('button', { name: 'Add destination' }),
    act: async () => {
      await page.getByPlaceholder('Destination name').fill('Studio B');
      await page.getByPlaceholder('Host (e.g. 192.168.50.4)').fill('studio-b');
      await page.getByRole('button', { name: 'Add destination' }).click();
    },
    text: /^422 \S/,
  },
  {
    // Slots 13999 to 14001 take the station's own program-out port.
    name: 'station-ports',
    form: () => card('vmix-4').locator('.station-ports-editor'),
    control: () => card('vmix-4').getByRole('button', { name: 'Save' }),
    act: async () => {
      await card('vmix-4').getByLabel('Slot 1 port').fill('13999');
      await card('vmix-4').getByRole('button', { name: 'Save' }).click();
    },
    text: "409 port 14000 conflicts with station 'vmix-4'",
  },
  {
    name: 'site-srt-settings',
    form: () => card('site-6').locator('.station-ports-editor'),
    control: () => card('site-6').getByRole('button', { name: 'Save' }),
    act: async () => {
      await card('site-6').getByLabel('SRT passphrase').fill('short');
      await card('site-6').getByRole('button', { name: 'Save' }).click();
    },
    text: '422 passphrase must be 10 to 79 bytes',
  },
  {
    name: 'peplink-credentials',
    form: credentials,
    control: () => credentials().getByRole('button', { name: 'Save' }),
    act: async () => {
      await credentials().getByRole('textbox', { name: 'Peplink InControl2 Client ID' }).fill('op-id');
      await credentials().getByLabel('Peplink InControl2 Client Secret').fill('   ');
      await credentials().getByRole('button', { name: 'Save' }).click();
    },
    text: '400 client_id and client_secret are both required',
  },
];

// Forms whose every request the gateway takes: refused here because the
// gateway cannot save its configuration (its file is made a folder).
const REFUSED_BY_A_FAILED_SAVE = [
  {
    name: 'add-source',
    form: sourcesForm,
    control: () => page.getByRole('button', { name: 'Add source' }),
    act: async () => {
      await page.getByPlaceholder('Field encoder name').fill('Late field');
      await page.getByRole('button', { name: 'Add source' }).click();
    },
    text: /^500 \S/,
  },
  {
    name: 'gateway-interface',
    form: picker,
    control: () => page.getByRole('radio', { name: /192\.0\.2\.10/ }),
    act: () => page.getByRole('radio', { name: /192\.0\.2\.10/ }).click(),
    text: /^500 \S/,
  },
];

// Removals while the gateway is away (restarting): the request cannot be
// sent at all, and the browser's own message says so.
const REFUSED_WHILE_THE_GATEWAY_IS_AWAY = [
  {
    name: 'remove-source',
    form: () => card('site-3'),
    control: () => card('site-3').getByRole('button', { name: 'Remove North 3' }),
    act: () => card('site-3').getByRole('button', { name: 'Remove North 3' }).click(),
    text: 'Failed to fetch',
    banner: true,
  },
  {
    name: 'remove-destination',
    form: () => card('vmix-2'),
    control: () => card('vmix-2').getByRole('button', { name: 'Remove Studio 2' }),
    act: () => card('vmix-2').getByRole('button', { name: 'Remove Studio 2' }).click(),
    text: 'Failed to fetch',
    banner: true,
  },
];

// Refuses the row's action twice, scrolled each way, and checks where the
// refusal is shown; keeps a screenshot of each.
async function refuseInView(row) {
  for (const where of ['top', 'bottom']) {
    await dismissBanner();
    await scrollFor(row, where);
    await row.act();
    const message = row.form().getByRole('alert').filter({ hasText: row.text });
    await message.waitFor();
    await page.screenshot({ path: join(screenshotDir, `setup-refused-${row.name}-${where}.png`) });
    await assertInWindow(message, `${row.name} (${where}): the refusal`);
    await assertInWindow(row.control(), `${row.name} (${where}): the control refused`);
    if (row.banner && where === 'top') {
      // The banner says it too, as it always has, but above the window.
      await banner().filter({ hasText: row.text }).waitFor();
      const box = await banner().boundingBox();
      assert.ok(box.y + box.height <= 0, `${row.name}: the banner is out of sight (${JSON.stringify(box)})`);
    }
  }
}

before(async () => {
  writeFileSync(notAPicture, 'meeting notes, not a picture');
  await gateway.start();
  // Enough sources and destinations that Setup is taller than the window.
  for (let n = 1; n <= 6; n++) await gateway.api('POST', '/api/sites', { name: `North ${n}` });
  // A host each: stations on one host share the program-out port.
  for (let n = 1; n <= 4; n++) await gateway.api('POST', '/api/stations', { name: `Studio ${n}`, host: `127.0.0.${n}` });

  browser = await launchBrowser();
  page = await browser.newPage({ viewport: VIEWPORT });
  page.on('websocket', (ws) => ws.on('framereceived', () => stateMessages++));
  // The test's network namespace has no interface but loopback, which the
  // picker never offers: it is offered one address, and choosing it goes to
  // the gateway as ever.
  await page.route('**/api/interfaces', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify([{ name: 'eth-test', ip: '192.0.2.10' }]) }),
  );
  await page.goto(`${ORIGIN}/`);
  await page.locator('.app__status', { hasText: /^live$/ }).waitFor();
  await page.getByRole('button', { name: 'Setup', exact: true }).click();
  await card('vmix-4').waitFor();
  await card('vmix-4').getByRole('button', { name: 'Edit ports', exact: true }).click();
  await card('site-6').getByRole('button', { name: 'SRT settings', exact: true }).click();
  await credentials().getByRole('textbox', { name: 'Peplink InControl2 Client ID' }).waitFor();
});

after(async () => {
  await browser?.close();
  await gateway.remove();
  rmSync(scratch, { recursive: true, force: true });
});

describe('Setup at 1280x720, scrolled: a refusal is shown beside its control', () => {
  for (const row of REFUSED_BY_THE_GATEWAY) {
    it(`${row.name}: refused by the gateway`, () => refuseInView(row));
  }

  it('slate-upload: the refused file is not left chosen, and the refusal stays until the next action', async () => {
    const chooser = page.getByLabel('Slate picture');
    const message = slatePanel().getByRole('alert');
    assert.equal(await chooser.evaluate((el) => el.files.length), 0, 'no file chosen');
    assert.ok(await page.getByRole('button', { name: 'Upload' }).isDisabled());
    // Still there after the state pushes that redraw the view.
    const seen = stateMessages;
    await eventually(() => stateMessages >= seen + 2, 'two more state messages');
    assert.equal(await message.count(), 1);
    await chooser.setInputFiles(notAPicture);
    await message.waitFor({ state: 'detached' });
    await chooser.setInputFiles([]);
  });

  it('add-source and gateway-interface: refused when the gateway cannot save', async () => {
    const configFile = join(gateway.dataFolder, 'app_config.json');
    rmSync(configFile);
    mkdirSync(configFile);
    try {
      for (const row of REFUSED_BY_A_FAILED_SAVE) await refuseInView(row);
    } finally {
      rmSync(configFile, { recursive: true, force: true });
    }
  });

  it('removals: refused while the gateway is away', async () => {
    await gateway.stop();
    await page.locator('.app__status', { hasText: /^disconnected$/ }).waitFor();
    for (const row of REFUSED_WHILE_THE_GATEWAY_IS_AWAY) await refuseInView(row);
  });
});
