// The real gateway and its peers for the browser tests: the binary with a
// fresh data folder on 127.0.0.1:8080, an SRT site pushed by ffmpeg, an SRT
// station listener by srt-live-transmit, and Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const ORIGIN = 'http://127.0.0.1:8080';

const binary = process.env.VANTORELLE_BINARY;
if (!binary) throw new Error('VANTORELLE_BINARY must name the built gateway');
export const screenshotDir = process.env.VANTORELLE_SCREENSHOTS ?? tmpdir();

// Polls `check` until it gives a truthy value; fails after a generous deadline.
export async function eventually(check, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

// Asks a child to end and, should it not within `graceMs` (a peer that hangs
// in its own shutdown, as srt-live-transmit sometimes does), kills it.
// Resolves to whether it ended when asked.
function stopChild(child, graceMs = 5_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    let killed = false;
    const kill = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, graceMs);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve(!killed);
    });
    child.kill('SIGTERM');
  });
}

export class Gateway {
  // `env`: further variables for the gateway (the cloud services' addresses).
  constructor({ env = {} } = {}) {
    this.programData = mkdtempSync(join(tmpdir(), 'vantorelle-web-'));
    this.env = env;
    this.child = null;
  }

  get dataFolder() {
    return join(this.programData, 'TALQ', 'Vantorelle');
  }

  // A file of the data folder, written before the gateway starts.
  writeDataFile(name, text) {
    mkdirSync(this.dataFolder, { recursive: true });
    writeFileSync(join(this.dataFolder, name), text);
  }

  async start() {
    this.child = spawn(binary, [], {
      // Thumbnails at the gateway's own CPU priority: at the lowest, a
      // saturated machine may not let one draw a picture in any time.
      env: { ...process.env, VANTORELLE_THUMBNAIL_PRIORITY: 'normal', ...this.env, ProgramData: this.programData },
      stdio: 'ignore',
    });
    await eventually(async () => (await fetch(`${ORIGIN}/api/version`)).ok, 'the gateway to answer');
  }

  async stop() {
    // The gateway's own shutdown gives its tasks ten seconds; one that hangs
    // beyond that is a fault of the gateway, not of the test.
    const stopped = await stopChild(this.child, 30_000);
    this.child = null;
    if (!stopped) throw new Error('the gateway did not end within 30 s of SIGTERM');
  }

  async remove() {
    try {
      await this.stop();
    } finally {
      rmSync(this.programData, { recursive: true, force: true });
    }
  }

  // A call of the JSON API from outside the page; fails on a non-2xx reply.
  async api(method, path, body) {
    const res = await fetch(`${ORIGIN}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  }
}

export class Peers {
  constructor() {
    this.children = [];
  }

  // A field encoder calling the site's SRT ingest port; `pattern` is any
  // lavfi video source, so two sites look different. MPEG-2 video, or H.264
  // with `h264` (which RTMP needs). Returns the child, for stopOne.
  pushSite(port, pattern = 'testsrc=size=320x240:rate=25', { h264 = false } = {}) {
    const video = h264 ? ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25'] : ['-c:v', 'mpeg2video', '-b:v', '800k'];
    return this.#keep(
      spawn(
        'ffmpeg',
        [
          '-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
          '-f', 'lavfi', '-i', pattern,
          ...video, '-f', 'mpegts',
          `srt://127.0.0.1:${port}?mode=caller&pkt_size=1316`,
        ],
        { stdio: 'ignore' },
      ),
    );
  }

  // A site's confidence monitor taking its return feed from port 5000.
  receiveReturn(siteIndex) {
    return this.#keep(
      spawn('srt-live-transmit', ['-q', `srt://127.0.0.1:5000?mode=caller&streamid=return_site_${siteIndex}`, 'file://con'], {
        stdio: 'ignore',
      }),
    );
  }

  // An RTMP server taking one stream published to rtmp://127.0.0.1:{port}/{path}.
  rtmpServer(port, path) {
    return this.#keep(
      spawn(
        'ffmpeg',
        ['-hide_banner', '-loglevel', 'error', '-nostdin', '-listen', '1', '-i', `rtmp://127.0.0.1:${port}/${path}`, '-f', 'null', '-'],
        { stdio: 'ignore' },
      ),
    );
  }

  #keep(child) {
    this.children.push(child);
    return child;
  }

  // Ends one peer (an encoder that dies, a server that goes down).
  async stopOne(child) {
    this.children = this.children.filter((c) => c !== child);
    await stopChild(child);
  }

  // A station listening for the gateway's slot push. The returned record
  // counts what arrives and keeps its first bytes.
  listenStation(port) {
    const child = spawn('srt-live-transmit', ['-q', `srt://127.0.0.1:${port}?mode=listener`, 'file://con'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const received = { bytes: 0, head: Buffer.alloc(0) };
    child.stdout.on('data', (chunk) => {
      received.bytes += chunk.length;
      if (received.head.length < 4096) received.head = Buffer.concat([received.head, chunk]);
    });
    this.children.push(child);
    return received;
  }

  async stop() {
    await Promise.all(this.children.map(stopChild));
    this.children = [];
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // Root in a container: Chromium's own sandbox cannot start.
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
}

// A page of the dashboard at `viewport`, once its live connection is up.
export async function openLiveDashboard(browser, viewport) {
  const page = await browser.newPage({ viewport });
  await page.goto(`${ORIGIN}/`);
  await page.locator('.app__status', { hasText: /^live$/ }).waitFor();
  return page;
}

// MPEG-TS: packets of 188 bytes, each starting with the sync byte 0x47.
export function looksLikeMpegTs(bytes) {
  for (let start = 0; start < 188 && start + 3 * 188 <= bytes.length; start++) {
    if ([0, 1, 2, 3].every((k) => bytes[start + k * 188] === 0x47)) return true;
  }
  return false;
}

// Drags one element onto another with the mouse as a person does: press,
// move in small steps, release. The dragged element's middle ends on the
// target's middle.
// `beforeRelease` runs while the tile is held over the target.
export async function dragOnto(page, from, to, beforeRelease = async () => {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  // Take hold in the upper part (the picture), clear of anything inside.
  const grab = { x: a.x + a.width / 2, y: a.y + Math.min(30, a.height / 4) };
  const dx = b.x + b.width / 2 - (a.x + a.width / 2);
  const dy = b.y + b.height / 2 - (a.y + a.height / 2);
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  await page.mouse.move(grab.x + 8, grab.y + 8, { steps: 4 });
  await page.mouse.move(grab.x + dx, grab.y + dy, { steps: 25 });
  // A check that fails while the tile is held still lets go of it, so the
  // tests after it do not start in the middle of a drag.
  try {
    await beforeRelease();
  } finally {
    await page.mouse.up();
  }
  // After a drop the drag library swallows the next click for 50 ms (the
  // click a browser may send after the release). A person never clicks that
  // fast, but a test on a busy machine can: let that window pass, in the
  // page's own time, before the next click.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 60)));
}

// Drags a tile as an operator aims: takes hold `grabY` px below the tile's
// top edge (above its bottom edge when negative) and releases with the
// pointer on the target's centre, whatever the tile then covers.
export async function dragPointerOnto(page, from, grabY, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  const grab = { x: a.x + a.width / 2, y: grabY >= 0 ? a.y + grabY : a.y + a.height + grabY };
  const aim = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  await page.mouse.move(grab.x + 8, grab.y + 8, { steps: 4 });
  await page.mouse.move(aim.x, aim.y, { steps: 25 });
  await page.mouse.up();
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 60)));
}

// The stand-in for the Peplink InControl2 API (fake_incontrol2.py) on a free
// loopback port: scripted replies per path, and what it was asked.
export async function startFakeInControl2() {
  const script = join(dirname(fileURLToPath(import.meta.url)), 'fake_incontrol2.py');
  const child = spawn('python3', [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('the InControl2 stand-in did not start')));
  });
  const baseUrl = `http://127.0.0.1:${port}`;
  return {
    baseUrl,
    // Replies by path: { '/rest/o/org-1/d': { status, body, delay_ms } }.
    async script(replies) {
      const res = await fetch(`${baseUrl}/__script`, { method: 'PUT', body: JSON.stringify(replies) });
      if (!res.ok) throw new Error(`scripting the stand-in: ${res.status}`);
    },
    async requests() {
      return (await fetch(`${baseUrl}/__requests`)).json();
    },
    stop: () => stopChild(child),
  };
}
