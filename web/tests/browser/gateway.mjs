// The real gateway and its peers for the browser tests: the binary with a
// fresh data folder on 127.0.0.1:8080, an SRT site pushed by ffmpeg, an SRT
// station listener by srt-live-transmit, and Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

export class Gateway {
  constructor() {
    this.programData = mkdtempSync(join(tmpdir(), 'vantorelle-web-'));
    this.child = null;
  }

  async start() {
    this.child = spawn(binary, [], {
      env: { ...process.env, ProgramData: this.programData },
      stdio: 'ignore',
    });
    await eventually(async () => (await fetch(`${ORIGIN}/api/version`)).ok, 'the gateway to answer');
  }

  async stop() {
    await stopChild(this.child);
    this.child = null;
  }

  async remove() {
    await this.stop();
    rmSync(this.programData, { recursive: true, force: true });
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

  // A field encoder calling the site's SRT ingest port.
  pushSite(port) {
    this.children.push(
      spawn(
        'ffmpeg',
        [
          '-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
          '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25',
          '-c:v', 'mpeg2video', '-b:v', '800k', '-f', 'mpegts',
          `srt://127.0.0.1:${port}?mode=caller&pkt_size=1316`,
        ],
        { stdio: 'ignore' },
      ),
    );
  }

  // A station listening for the gateway's slot push.
  listenStation(port) {
    this.children.push(
      spawn('srt-live-transmit', ['-q', `srt://127.0.0.1:${port}?mode=listener`, 'file://con'], { stdio: 'ignore' }),
    );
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
