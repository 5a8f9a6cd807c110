// A small W3C WebDriver client over plain HTTP, enough to drive the launcher's real window
// through WebKitWebDriver: sessions, elements by CSS or XPath, clicks, typing, the page's modal
// dialogs, scripts and screenshots. It also starts the driver itself, with the environment that
// the launcher it starts will inherit.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import net from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a wait for something the window should do may take. Every wait is for an event, so
// this only matters when something is broken; it is far beyond what a loaded two-core machine
// running the sanitizer build needs.
export const WAIT_MS = 60000;
// A request the driver does not answer in this time fails its scenario instead of hanging the
// run. Starting a session starts the launcher (sanitizer build, web process and all), the
// slowest request there is.
const REQUEST_TIMEOUT_MS = 120000;

// Polls `probe` until it gives something other than undefined/false/null, or fails with `what`.
export async function waitFor(what, probe, timeoutMs = WAIT_MS, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${last.message})` : ''}`);
    await sleep(stepMs);
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// WebKitWebDriver on a loopback port. `env` is what the launcher will get. Its pid goes into the
// harness's pid record (scripts/e2e.sh ends every recorded process, also when a test fails).
export class Driver {
  static async start({ env, pidFile, log }) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', log ?? 'ignore', log ?? 'ignore'],
    });
    if (pidFile) appendFileSync(pidFile, `${child.pid}\n`);
    const driver = new Driver(`http://127.0.0.1:${port}`, child);
    await waitFor('WebKitWebDriver to listen', async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
      const r = await fetch(`${driver.base}/status`).catch(() => null);
      return r?.ok;
    }, WAIT_MS, 50);
    return driver;
  }

  constructor(base, child) {
    this.base = base;
    this.child = child;
  }

  // Ends the driver and waits until it has gone, so that the next launcher never starts beside
  // this one's. One that does not end on SIGTERM in a long while is killed.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    let timer;
    await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(resolve, 20000)))]);
    clearTimeout(timer);
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await exited;
    }
  }

  async request(method, path, body) {
    // A driver that stops answering (a hung page) must fail the scenario, not hang the run.
    const r = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    const parsed = text ? JSON.parse(text) : {};
    if (!r.ok) throw new WebDriverError(method, path, r.status, parsed.value);
    return parsed.value;
  }

  // Starts the program `binary` (which must allow automation) and gives its session.
  async session(binary) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation'] },
          unhandledPromptBehavior: 'ignore',
        },
      },
    });
    return new Session(this, value.sessionId);
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  req(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  async close() {
    await this.req('DELETE', '').catch(() => {});
  }

  async find(selector, { xpath = false } = {}) {
    const v = await this.req('POST', '/element', { using: xpath ? 'xpath' : 'css selector', value: selector });
    return new Element(this, v[ELEMENT]);
  }

  async findAll(selector, { xpath = false } = {}) {
    const v = await this.req('POST', '/elements', { using: xpath ? 'xpath' : 'css selector', value: selector });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }

  // The first element matching, once there is one.
  waitFind(selector, opts = {}, timeoutMs = WAIT_MS) {
    return waitFor(`element ${selector}`, async () => {
      const all = await this.findAll(selector, opts);
      return all[0];
    }, timeoutMs);
  }

  xpath(selector, timeoutMs) {
    return this.waitFind(selector, { xpath: true }, timeoutMs);
  }

  // The button with exactly this text (trimmed), once it is there and enabled.
  async button(text, { within = '', timeoutMs = WAIT_MS } = {}) {
    const selector = `${within}//button[normalize-space(.)=${xpathString(text)}]`;
    return waitFor(`an enabled button "${text}"`, async () => {
      for (const b of await this.findAll(selector, { xpath: true })) {
        if (await b.enabled()) return b;
      }
      return undefined;
    }, timeoutMs);
  }

  execute(script, ...args) {
    return this.req('POST', '/execute/sync', { script, args });
  }

  executeAsync(script, ...args) {
    return this.req('POST', '/execute/async', { script, args });
  }

  bodyText() {
    return this.execute('return document.body.innerText');
  }

  // Waits until the page's text contains `text` (a string or a RegExp); gives the whole text.
  waitText(text, timeoutMs = WAIT_MS) {
    return waitFor(`the page to show ${text}`, async () => {
      const body = await this.bodyText();
      return (typeof text === 'string' ? body.includes(text) : text.test(body)) ? body : undefined;
    }, timeoutMs);
  }

  async alertText() {
    return this.req('GET', '/alert/text');
  }

  async waitAlert(timeoutMs = WAIT_MS) {
    return waitFor('a dialog', () => this.alertText(), timeoutMs);
  }

  async answerPrompt(text) {
    await this.req('POST', '/alert/text', { text });
    await this.req('POST', '/alert/accept', {});
  }

  acceptAlert() {
    return this.req('POST', '/alert/accept', {});
  }

  dismissAlert() {
    return this.req('POST', '/alert/dismiss', {});
  }

  async screenshot() {
    return Buffer.from(await this.req('GET', '/screenshot'), 'base64');
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  req(method, path, body) {
    return this.session.req(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.req('POST', '/click', {});
  }

  async type(text) {
    await this.req('POST', '/value', { text });
  }

  clear() {
    return this.req('POST', '/clear', {});
  }

  text() {
    return this.req('GET', '/text');
  }

  property(name) {
    return this.req('GET', `/property/${name}`);
  }

  attribute(name) {
    return this.req('GET', `/attribute/${name}`);
  }

  enabled() {
    return this.req('GET', '/enabled');
  }

  displayed() {
    return this.req('GET', '/displayed');
  }

  selected() {
    return this.req('GET', '/selected');
  }

  async find(selector, { xpath = false } = {}) {
    const v = await this.req('POST', '/element', { using: xpath ? 'xpath' : 'css selector', value: selector });
    return new Element(this.session, v[ELEMENT]);
  }

  async findAll(selector, { xpath = false } = {}) {
    const v = await this.req('POST', '/elements', { using: xpath ? 'xpath' : 'css selector', value: selector });
    return v.map((e) => new Element(this.session, e[ELEMENT]));
  }
}

// A text as an XPath literal, whatever quotes it holds.
export function xpathString(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((p) => `'${p}'`).join(`, "'", `)})`;
}
