// End-to-end scenarios: the real launcher (the automation-enabled test build) in its real window
// under Xvfb, driven by WebKitWebDriver, against the demo world (the demo account server and
// nginx serving two builds of the demo game). scripts/e2e.sh starts the world and this runner.
//
//   node testing/e2e/run.mjs [scenario ...]     (default: the scenarios enabled below)
//
// Each scenario saves a screenshot of the window when it fails (E2E_SCRATCH/shots/<name>.png).
// The scenarios tell one player's story, so a later one builds on what an earlier one did: they
// run in order and share one launcher configuration, data folder and install folder.
import { existsSync, mkdirSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Driver, waitFor, xpathString } from './webdriver.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through scripts/e2e.sh)`);
  return v;
};
const LAUNCHER = env('E2E_LAUNCHER');
const SCRATCH = env('E2E_SCRATCH');
const API = env('E2E_API');
const CDN = env('E2E_CDN');
const CONTENT = env('E2E_CONTENT');
const NGINX_LOG = env('E2E_NGINX_LOG');
const PIDS = env('E2E_PIDS');

const OLD = '1.0.0';
const NEW = '1.1.0';
const PLAYER = { email: 'e2e@demo.test', username: 'e2e_player', password: 'correct horse 42' };

// ---- One launcher world: configuration, data and install folders of its own -------------------

class World {
  constructor(name) {
    this.dir = path.join(SCRATCH, name);
    rmSync(this.dir, { recursive: true, force: true });
    this.config = path.join(this.dir, 'config');
    this.data = path.join(this.dir, 'data');
    this.install = path.join(this.dir, 'install');
    this.configFile = path.join(this.config, 'zelvane-launcher', 'config.json');
    mkdirSync(path.dirname(this.configFile), { recursive: true });
    writeFileSync(this.configFile, JSON.stringify({ api_url: API, cdn_base: CDN, install_dir: this.install, discord_rich_presence: false }, null, 2));
    this.session = null;
    this.driver = null;
  }

  async open() {
    await this.close();
    const log = openSync(path.join(this.dir, 'launcher.stderr'), 'a');
    this.driver = await Driver.start({
      env: {
        ...process.env,
        XDG_CONFIG_HOME: this.config,
        XDG_DATA_HOME: this.data,
        // The test build carries the sanitizers; GTK and WebKit keep memory until exit.
        ASAN_OPTIONS: 'detect_leaks=0',
        UBSAN_OPTIONS: 'print_stacktrace=1',
      },
      pidFile: PIDS,
      log,
    });
    this.session = await this.driver.session(LAUNCHER);
    await this.session.waitFind('menu[role="tablist"]');
    return this.session;
  }

  async close() {
    if (this.session) await this.session.close();
    if (this.driver) await this.driver.stop();
    this.session = null;
    this.driver = null;
  }

  readConfig() {
    return JSON.parse(readFileSync(this.configFile, 'utf8'));
  }

  installState() {
    const file = path.join(this.install, 'install.json');
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
  }

  token() {
    return readFileSync(path.join(this.data, 'zelvane-launcher', 'refresh.token'), 'utf8').trim();
  }
}

// ---- Page paths ------------------------------------------------------------------------------

const fieldset = (legend) => `//fieldset[legend[normalize-space(.)=${xpathString(legend)}]]`;

async function openTab(s, id) {
  const tab = await s.waitFind(`a[href="#${id}"]`);
  await tab.click();
  await waitFor(`tab ${id} to be current`, async () =>
    (await (await s.find(`//li[@role="tab"][a[@href="#${id}"]]`, { xpath: true })).attribute('aria-selected')) === 'true');
}

async function errorLine(s) {
  const lines = await s.findAll('.window[role="tabpanel"] > .error-text');
  return lines.length ? lines[0].text() : '';
}

async function typeInto(s, selector, text) {
  const input = await s.waitFind(selector);
  await input.clear();
  await input.type(text);
}

async function signedIn(s, username = PLAYER.username) {
  await waitFor(`"Signed in as ${username}"`, async () => {
    const text = await (await s.xpath(fieldset('Account'))).text();
    return text.includes(`Signed in as ${username}`);
  });
}

// The realm and character drop-downs of the Realm box.
async function realmSelect(s) {
  return s.xpath(`(${fieldset('Realm')}//select)[1]`);
}
async function characterSelect(s) {
  return s.xpath(`(${fieldset('Realm')}//select)[2]`);
}
async function optionTexts(select) {
  const options = await select.findAll('option');
  return Promise.all(options.map((o) => o.text()));
}
async function selectedOption(select) {
  for (const o of await select.findAll('option')) {
    if (await o.selected()) return o.text();
  }
  return null;
}
async function pickOption(s, select, label) {
  const option = await waitFor(`option "${label}"`, async () => {
    for (const o of await select.findAll('option')) {
      if ((await o.text()).trim().startsWith(label)) return o;
    }
    return undefined;
  });
  await option.click();
  await waitFor(`option "${label}" to be selected`, async () => (await selectedOption(select))?.trim().startsWith(label));
}

async function pickRealm(s, name) {
  await pickOption(s, await realmSelect(s), name);
}

// Records every "update://progress" and "game://exited" payload in the page, through the same
// host interface the page itself listens with.
async function recordEvents(s) {
  const result = await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    if (window.__e2e) { window.__e2e.progress = []; window.__e2e.exited = []; return done(true); }
    window.__e2e = { progress: [], exited: [] };
    const host = window.__ORVIK_HOST__;
    Promise.all([
      host.listen('update://progress', (p) => window.__e2e.progress.push(p)),
      host.listen('game://exited', (p) => window.__e2e.exited.push(p)),
    ]).then(() => done(true), (e) => done(String(e)));`);
  if (result !== true) throw new Error(`cannot listen to the launcher's events: ${result}`);
}
const recorded = (s) => s.execute('return window.__e2e');

async function progressText(s) {
  return (await s.xpath(fieldset('Progress'))).text();
}

// Waits for the update to end; gives the recorded progress events. An install downloads, verifies
// and writes a few MiB through the sanitizer build: allow for a slow machine.
async function waitUpdateEnd(s, timeoutMs = 180000) {
  return waitFor('the update to end', async () => {
    const { progress } = await recorded(s);
    const last = progress[progress.length - 1];
    return last && ['ready', 'up_to_date', 'failed'].includes(last.state) ? progress : undefined;
  }, timeoutMs, 200);
}

// Pack bytes that nginx sent for one build since the log had `from` bytes.
function nginxLog() {
  return existsSync(NGINX_LOG) ? readFileSync(NGINX_LOG, 'utf8') : '';
}
function packBytes(log, build) {
  let bytes = 0;
  let requests = 0;
  for (const line of log.split('\n')) {
    const [uri, status, sent] = line.split(' ');
    if (!uri?.startsWith(`/builds/${build}/pack.`) || !['200', '206'].includes(status)) continue;
    bytes += Number(sent);
    requests += 1;
  }
  return { bytes, requests };
}
function manifest(build) {
  return JSON.parse(readFileSync(path.join(CONTENT, 'builds', build, 'manifest.json'), 'utf8'));
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// ---- Scenarios --------------------------------------------------------------------------------

const world = { main: null };

// The story's window, which an earlier scenario opened (and closed again if it ran out of time).
function mainSession() {
  const s = world.main?.session;
  if (!s) throw new Error('no launcher window: an earlier scenario did not open one or ran out of time');
  return s;
}

const scenarios = [
  {
    name: 'register-and-sign-in',
    async run() {
      world.main = new World('player');
      const s = await world.main.open();
      await s.xpath(`${fieldset('Account')}//input[@id="ident"]`);
      // A new account, through the form's register mode.
      await (await s.button('Create an account')).click();
      await typeInto(s, '#email', PLAYER.email);
      await typeInto(s, '#ident', PLAYER.username);
      await typeInto(s, '#pw', PLAYER.password);
      await (await s.button('Create account')).click();
      await signedIn(s);
      assert(world.main.token().length > 0, 'no sign-in token stored');

      // Out, a refused sign-in with the server's own message, then in again. The realm listing
      // and update check that follow a sign-in keep the page busy, which disables "Log out", so
      // a click can land on a disabled button and do nothing: click again until the form is
      // back. A click that took keeps the button disabled until the stored sign-in is deleted,
      // so one signing-out is never clicked twice.
      const tokenFile = path.join(world.main.data, 'zelvane-launcher', 'refresh.token');
      await waitFor('the sign-in form after "Log out"', async () => {
        if (!(await (await s.xpath(fieldset('Account'))).text()).includes('Signed in as')) return true;
        const out = (await s.findAll(`${fieldset('Account')}//button[normalize-space(.)="Log out"]`, { xpath: true }))[0];
        if (out && (await out.enabled()) && existsSync(tokenFile)) await out.click();
        return false;
      }, undefined, 200);
      // The form comes back in the mode it had: switch it to signing in.
      await (await s.button('I have an account')).click();
      await s.waitFind('#ident');
      assert((await (await s.find('#ident')).property('value')) === PLAYER.username, 'the form forgot the user name');
      await waitFor('the token to be deleted', () => !existsSync(tokenFile));
      await typeInto(s, '#ident', PLAYER.username);
      await typeInto(s, '#pw', 'not the password');
      await (await s.button('Log in')).click();
      await waitFor('the refusal on the error line', async () => (await errorLine(s)) === 'Wrong user name or password.');
      assert((await (await s.find('#pw')).property('value')) === '', 'the password input was not emptied');
      await typeInto(s, '#pw', PLAYER.password);
      await (await s.button('Log in')).click();
      await signedIn(s);

      // A stored sign-in survives a restart: the next start checks it and signs in by itself.
      const s2 = await world.main.open();
      await signedIn(s2);
    },
  },
  {
    name: 'realms-and-characters',
    async run() {
      const s = mainSession();
      const realms = await waitFor('three realms', async () => {
        const texts = await optionTexts(await realmSelect(s));
        return texts.length === 3 ? texts : undefined;
      });
      assert(realms[0].startsWith('Ember Vale — EU') && realms[0].endsWith('not installed'), `realm label: ${realms[0]}`);
      assert(realms[2].includes('(test)') && realms[2].endsWith('maintenance'), `realm label: ${realms[2]}`);
      assert((await selectedOption(await realmSelect(s)))?.startsWith('Ember Vale'), 'the server default is not preselected');
      await waitFor('an empty character list', async () =>
        (await optionTexts(await characterSelect(s))).join() === 'No characters on this realm');

      for (const name of ['Aldric', 'Brenna']) {
        await (await s.button('New…')).click();
        assert((await s.waitAlert()) === 'Name your character on Ember Vale', 'prompt text');
        await s.answerPrompt(`  ${name} `);
        await waitFor(`${name} to be selected`, async () => (await selectedOption(await characterSelect(s))) === name);
      }
      // Delete Brenna, declining once.
      await (await s.button('Delete')).click();
      assert((await s.waitAlert()) === 'Delete Brenna? Everything they were carrying is lost.', 'confirmation text');
      await s.dismissAlert();
      assert((await optionTexts(await characterSelect(s))).includes('Brenna'), 'declining deleted Brenna');
      await (await s.button('Delete')).click();
      await s.waitAlert();
      await s.acceptAlert();
      await waitFor('Brenna to be gone', async () => {
        const names = await optionTexts(await characterSelect(s));
        return names.length === 1 && names[0] === 'Aldric';
      });

      // Another realm has characters of its own.
      await pickRealm(s, 'Frostmark');
      await waitFor('an empty character list', async () =>
        (await optionTexts(await characterSelect(s))).join() === 'No characters on this realm');
      await (await s.button('New…')).click();
      await s.waitAlert();
      await s.answerPrompt('Frida');
      await waitFor('Frida to be selected', async () => (await selectedOption(await characterSelect(s))) === 'Frida');

      // What the account server holds.
      const listed = async (slug) => {
        const r = await fetch(`${API}/v1/characters?realm=${slug}`, { headers: { authorization: `Bearer ${world.main.token()}` } });
        return (await r.json()).characters.map((c) => c.name);
      };
      assert(JSON.stringify(await listed('ember')) === '["Aldric"]', 'ember characters on the server');
      assert(JSON.stringify(await listed('frost')) === '["Frida"]', 'frost characters on the server');
    },
  },
  {
    name: 'check-then-install',
    async run() {
      const s = mainSession();
      await pickRealm(s, 'Frostmark');
      await (await s.button('Check')).click();
      const old = manifest(OLD);
      const sentence = `${old.entries.length} files, `;
      const info = await waitFor('the update sentence', async () => {
        const text = await (await s.xpath(fieldset('Build'))).text();
        return text.includes(sentence) ? text : undefined;
      });
      assert(/to download in \d+ requests?/.test(info), `update sentence: ${info}`);
      assert(!info.includes('reused from this install'), 'nothing can be reused from an empty install');
      assert(world.main.installState() === null, 'the check installed something');

      await recordEvents(s);
      const before = nginxLog().length;
      await (await s.button('Install')).click();
      const progress = await waitUpdateEnd(s);
      const states = progress.map((p) => p.state);
      assert(states[states.length - 1] === 'ready' && progress[progress.length - 1].build === OLD,
        `progress ended with ${JSON.stringify(progress[progress.length - 1])}`);
      await waitFor(`"Installed ${OLD}"`, async () => (await progressText(s)).includes(`Installed ${OLD}`));
      await waitFor('the Build box to show the install', async () =>
        (await (await s.xpath(fieldset('Build'))).text()).includes(`Installed: ${OLD}`));

      const state = world.main.installState();
      assert(state?.build === OLD, `install.json build ${state?.build}`);
      for (const file of ['game.zlvp', 'zelvane', 'assets/ui/readme.txt', 'runtime/resources.pak']) {
        assert(existsSync(path.join(world.main.install, file)), `${file} is not installed`);
      }
      assert(statSync(path.join(world.main.install, 'game.zlvp')).size === old.pack.len, 'pack length');
      const sent = packBytes(nginxLog().slice(before), OLD);
      assert(sent.bytes >= old.pack.len - 4096, `only ${sent.bytes} pack bytes were sent for a fresh install`);
    },
  },
  {
    name: 'update-older-to-newer',
    async run() {
      const s = mainSession();
      await pickRealm(s, 'Ember Vale');
      await waitFor('"update required" on Ember Vale', async () =>
        (await selectedOption(await realmSelect(s)))?.endsWith('update required'));
      const info = await waitFor('the update sentence', async () => {
        const text = await (await s.xpath(fieldset('Build'))).text();
        return text.includes('reused from this install') ? text : undefined;
      });
      // Only the entries that differ between the builds are downloaded.
      const oldM = manifest(OLD);
      const newM = manifest(NEW);
      const had = new Set(oldM.entries.map((e) => e.blake3));
      const changed = newM.entries.filter((e) => !had.has(e.blake3));
      assert(info.includes(`${changed.length} files, `), `update sentence: ${info}`);

      await recordEvents(s);
      const before = nginxLog().length;
      await (await s.button('Update')).click();
      const progress = await waitUpdateEnd(s);
      assert(progress[progress.length - 1].state === 'ready' && progress[progress.length - 1].build === NEW,
        `progress ended with ${JSON.stringify(progress[progress.length - 1])}`);
      await waitFor(`"Installed ${NEW}"`, async () => (await progressText(s)).includes(`Installed ${NEW}`));
      assert(world.main.installState()?.build === NEW, 'install.json does not name the new build');

      const changedBytes = changed.reduce((sum, e) => sum + e.stored_len, 0);
      const sent = packBytes(nginxLog().slice(before), NEW);
      assert(sent.bytes >= changedBytes, `${sent.bytes} pack bytes sent, the changed entries hold ${changedBytes}`);
      assert(sent.bytes < newM.pack.len / 2, `${sent.bytes} of ${newM.pack.len} pack bytes sent: entries were not reused`);
      const loose = readFileSync(path.join(world.main.install, 'assets/ui/readme.txt'), 'utf8');
      assert(loose.includes('build two'), 'the loose asset file was not updated');
    },
  },
  {
    name: 'play-and-session-log',
    async run() {
      const s = mainSession();
      await pickRealm(s, 'Ember Vale');
      await waitFor('Aldric to be selected', async () => (await selectedOption(await characterSelect(s))) === 'Aldric');
      await recordEvents(s);
      await (await s.button('Play')).click();
      // The demo game plays for 5 s after a start through the sanitizer build.
      const exited = await waitFor('"game://exited"', async () => (await recorded(s)).exited[0], 120000, 200);
      assert(exited.code === 0, `exit code ${exited.code}`);
      assert(/^game-.*\.log$/.test(exited.log), `session log name ${exited.log}`);
      await waitFor('the last-session line', async () =>
        /Last session ended normally after/.test(await progressText(s)));
      const log = readFileSync(path.join(world.main.install, 'logs', exited.log), 'utf8');
      for (const text of ['=== output follows ===', 'Orvik demo game: started', '--connect', '127.0.0.1:7101',
        'session token: given', '=== exited: normally after']) {
        assert(log.includes(text), `the session log lacks "${text}"`);
      }
      world.main.lastLog = exited.log;
    },
  },
  {
    name: 'logs-tab',
    async run() {
      const s = mainSession();
      await (await s.button('View log')).click();
      await waitFor('the Logs tab', async () =>
        (await (await s.find('//li[@role="tab"][a[@href="#logs"]]', { xpath: true })).attribute('aria-selected')) === 'true');
      const stamp = world.main.lastLog.replace(/^game-/, '').replace(/\.log$/, '');
      const row = await s.xpath(`//button[contains(@class,"row-btn")][normalize-space(.)=${xpathString(stamp)}]`);
      assert((await row.attribute('class')).includes('selected'), 'the session log is not picked');
      await s.waitText('Orvik demo game: started');
      await s.waitText('=== exited: normally after');
      // The launcher's own log is listed too.
      await s.xpath('//button[contains(@class,"row-btn")][normalize-space(.)="launcher"]');
    },
  },
  {
    name: 'profile-written-at-next-launch',
    async run() {
      const s = mainSession();
      await openTab(s, 'game');
      await waitFor('the "Default" profile', async () => (await optionTexts(await s.waitFind('#prof'))).includes('Default'));
      await (await s.button('New')).click();
      await (await s.button('Rename')).click();
      assert((await s.waitAlert()) === 'Name this profile', 'rename prompt');
      await s.answerPrompt('Quick rounds');
      await (await s.button('Save')).click();
      await waitFor('the profile to be saved', () => {
        const c = world.main.readConfig();
        return c.active_profile === 'Quick rounds' && c.profiles?.some((p) => p.name === 'Quick rounds');
      });

      await openTab(s, 'play');
      await waitFor('Aldric to be selected', async () => (await selectedOption(await characterSelect(s))) === 'Aldric');
      await recordEvents(s);
      await (await s.button('Play')).click();
      await waitFor('"game://exited"', async () => (await recorded(s)).exited[0], 120000, 200);
      const settings = readFileSync(path.join(world.main.install, 'settings.cfg'), 'utf8');
      assert(settings.includes('# profile: Quick rounds'), `settings.cfg:\n${settings}`);
      // The game wrote its settings back, and the launcher took them into the profile.
      await waitFor('the game\'s settings to be taken back', () =>
        world.main.readConfig().profiles.find((p) => p.name === 'Quick rounds')?.vars?.demo_sessions === '1');
      await openTab(s, 'game');
      await s.waitText(/1 setting differs? from the shipped values\./);
    },
  },
  {
    name: 'settings-saved',
    async run() {
      const s = mainSession();
      await openTab(s, 'settings');
      const box = await s.waitFind('#drp');
      const id = '123456789012345678';
      // The switch first: the id is editable only while it is on. The page's look hides the
      // checkbox itself and draws it through its label.
      if (!(await box.selected())) await (await s.find('label[for="drp"]')).click();
      await waitFor('the switch to be on', () => box.selected());
      await typeInto(s, '#drpid', id);
      await (await s.button('Save')).click();
      await waitFor('the configuration to be written', () => {
        const c = world.main.readConfig();
        return c.discord_app_id === id && c.discord_rich_presence === true;
      });
      // Read back by the next start.
      const s2 = await world.main.open();
      await signedIn(s2);
      await openTab(s2, 'settings');
      await waitFor('the saved application id', async () => (await (await s2.waitFind('#drpid')).property('value')) === id);
      assert(await (await s2.find('#drp')).selected(), 'the presence switch was not kept');
      assert((await (await s2.find('#api')).property('value')) === API, 'the account server changed');
    },
  },
  {
    name: 'credits-licence-text',
    async run() {
      // Needs nothing of the story so far: a window of its own when it runs alone.
      if (!world.main?.session) {
        world.main = new World('player');
        await world.main.open();
      }
      const s = mainSession();
      await openTab(s, 'credits');
      // The first licence-text button on screen (large sections start closed).
      const toggle = await waitFor('a licence-text button on screen', async () => {
        for (const b of await s.findAll('//button[contains(@class,"linkish")][contains(normalize-space(.),"licence text")]', { xpath: true })) {
          if (await b.displayed()) return b;
        }
        return undefined;
      });
      await toggle.click();
      const text = await waitFor('a licence text', async () => {
        const blocks = await s.findAll('pre');
        for (const b of blocks) {
          const t = await b.text();
          if (t.trim().length > 100) return t;
        }
        return undefined;
      });
      assert(/licen[cs]e|permission|copyright/i.test(text), 'the opened text is not a licence');
      assert((await toggle.text()).startsWith('▾'), 'the toggle does not show the open state');
    },
  },
  {
    name: 'resume-after-server-failure',
    async run() {
      // A second player's launcher with nothing installed, so the whole newer pack downloads.
      const w = new World('resume');
      world.resume = w;
      const s = await w.open();
      await typeInto(s, '#ident', PLAYER.username);
      await typeInto(s, '#pw', PLAYER.password);
      await (await s.button('Log in')).click();
      await signedIn(s);
      await pickRealm(s, 'Ember Vale');

      const newM = manifest(NEW);
      const last = newM.pack.volumes[newM.pack.volumes.length - 1].key;
      const fail = path.join(CONTENT, `${last}.fail`);
      writeFileSync(fail, '');
      try {
        await recordEvents(s);
        await (await s.button('Install')).click();
        const progress = await waitUpdateEnd(s);
        const end = progress[progress.length - 1];
        assert(end.state === 'failed', `the update did not fail: ${JSON.stringify(end)}`);
        assert(progress.some((p) => p.state === 'downloading'), 'no download progress before the failure');
        await waitFor('"Failed" in the Progress box', async () => (await progressText(s)).includes('Failed'));
      } finally {
        rmSync(fail, { force: true });
      }
      assert(w.installState() === null, 'a failed update wrote an install state');
      assert(existsSync(path.join(w.install, 'game.zlvp.partial')), 'the downloaded part was not kept');

      await recordEvents(s);
      const before = nginxLog().length;
      await (await s.button('Install')).click();
      const progress = await waitUpdateEnd(s);
      assert(progress[progress.length - 1].state === 'ready', `resume ended with ${JSON.stringify(progress[progress.length - 1])}`);
      assert(w.installState()?.build === NEW, 'the resumed install is not complete');
      const sent = packBytes(nginxLog().slice(before), NEW);
      assert(sent.bytes < newM.pack.len, `the resume downloaded the whole pack again (${sent.bytes} bytes)`);
    },
  },
];

// Scenarios that `make test` runs: every one.
const ENABLED = scenarios.map((s) => s.name);

// ---- Runner ------------------------------------------------------------------------------------

// How long one scenario may take in all: several of its waits at their limits. One that is still
// running then fails, and its window is closed so that it cannot act while the next one runs.
const SCENARIO_LIMIT_MS = 300000;

class OverLimit extends Error {}

async function runWithinLimit(scenario) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new OverLimit(`still running after ${SCENARIO_LIMIT_MS / 1000} s`)), SCENARIO_LIMIT_MS);
  });
  try {
    await Promise.race([scenario.run(), limit]);
  } finally {
    clearTimeout(timer);
  }
}

async function main() {
  const wanted = process.argv.slice(2);
  const names = wanted.length ? wanted : (process.env.E2E_ALL ? scenarios.map((s) => s.name) : ENABLED);
  for (const n of names) {
    if (!scenarios.some((s) => s.name === n)) throw new Error(`no scenario ${n}`);
  }
  const shots = path.join(SCRATCH, 'shots');
  mkdirSync(shots, { recursive: true });
  let failed = 0;
  for (const scenario of scenarios) {
    if (!names.includes(scenario.name)) continue;
    const started = Date.now();
    const owner = () => (scenario.name === 'resume-after-server-failure' ? world.resume : world.main);
    try {
      await runWithinLimit(scenario);
      console.log(`ok   ${scenario.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed += 1;
      console.log(`FAIL ${scenario.name} (${((Date.now() - started) / 1000).toFixed(1)} s): ${e.message}`);
      const session = owner()?.session;
      if (session) {
        try {
          const file = path.join(shots, `${scenario.name}.png`);
          writeFileSync(file, await session.screenshot());
          console.log(`     screenshot: ${file}`);
          const text = await session.bodyText();
          console.log(`     window text: ${JSON.stringify(text.slice(0, 600))}`);
        } catch (shotError) {
          console.log(`     no screenshot: ${shotError.message}`);
        }
      }
      if (e instanceof OverLimit) await owner()?.close();
    }
  }
  for (const w of [world.main, world.resume]) if (w) await w.close();
  if (!names.length) console.log('e2e: no scenario enabled');
  console.log(`e2e: ${names.length - failed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

await main();
