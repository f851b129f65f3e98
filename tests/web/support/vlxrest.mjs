// The real vlx-rest binary of the build on a free loopback port, with a temporary data folder
// that vlx-simrig prepared for a grabber configuration of build/bin (the browser tests' rig).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN_DIR = process.env.VLX_BIN_DIR ?? path.resolve(import.meta.dirname, '../../../build/bin');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function until(what, predicate, { timeoutMs = 10000, everyMs = 50 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

export class VlxRest {
  // grabber: a configuration file in build/bin (e.g. "sim.xml"); replacements: text changes of
  // its settings, so a test can change the scene without touching the shipped file.
  constructor({ grabber = 'sim.xml', replacements = {} } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vlx-web-'));
    this.dataFolder = path.join(this.root, 'Kestrix', 'VLX Corvel');
    fs.mkdirSync(this.dataFolder, { recursive: true });
    let xml = fs.readFileSync(path.join(BIN_DIR, grabber), 'utf8').replaceAll('$XML_PATH', BIN_DIR);
    for (const [from, to] of Object.entries(replacements)) xml = xml.replaceAll(from, to);
    fs.mkdirSync(path.join(this.root, 'grabbers'));
    this.grabber = path.join(this.root, 'grabbers', path.basename(grabber, '.xml'));
    fs.writeFileSync(`${this.grabber}.xml`, xml);
    const prepared = spawnSync(path.join(BIN_DIR, 'vlx-simrig'), [`${this.grabber}.xml`, this.dataFolder]);
    if (prepared.status !== 0) throw new Error(`vlx-simrig failed: ${prepared.stderr}`);
    this.process = null;
    this.port = 0;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  // Starts the server (on the same port as before when restarted); resolves when it answers.
  async start({ timeoutMs = 20000 } = {}) {
    if (!this.port) this.port = await freePort();
    const child = spawn(path.join(BIN_DIR, 'vlx-rest'), ['-a', '127.0.0.1', '-p', String(this.port), '-g', this.grabber], {
      env: { ...process.env, VLX_APPDATA: this.root },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process = child;
    child.stdout.on('data', (d) => { this.output += d; });
    child.stderr.on('data', (d) => { this.output += d; });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    this.exited = exited;
    await until('vlx-rest to answer', async () => {
      if (child.exitCode !== null) throw new Error(`vlx-rest exited early:\n${this.output}`);
      try {
        return (await fetch(`${this.url}VLXapi/GetVersionInfo`)).ok;
      } catch {
        return false;
      }
    }, { timeoutMs });
  }

  // SIGINT, then SIGKILL after a deadline; resolves when the process is gone.
  async stop({ timeoutMs = 15000 } = {}) {
    const child = this.process;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    await this.exited;
    clearTimeout(timer);
    this.process = null;
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  async get(endpoint) {
    const response = await fetch(`${this.url}VLXapi/${endpoint}`);
    return { status: response.status, body: await response.json() };
  }

  async post(endpoint, body) {
    const response = await fetch(`${this.url}VLXapi/${endpoint}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  }
}
