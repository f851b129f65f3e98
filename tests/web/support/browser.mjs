// Debian's Chromium (found on PATH, or $CHROMIUM), headless, driven through playwright-core.
// Only loopback is talked to: Chromium's own background traffic is switched off.

import { spawnSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  throw new Error('Chromium is not on PATH (scripts/install-deps --test installs it)');
}

// A browser with a fresh, empty profile (playwright-core makes a new user-data folder per
// launch and removes it on close).
export async function launch({ width = 1280, height = 800 } = {}) {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium will not start as root with its sandbox; everyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // Its own look-ups (update and account services) would still leave the machine: no name
      // resolves, the tests open their pages by address.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'],
  });
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  return { browser, context, close: () => browser.close() };
}

// A page that records console errors and uncaught exceptions.
export async function openPage(context, url) {
  const page = context.pages()[0] ?? await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
  await page.goto(url);
  return { page, problems };
}
