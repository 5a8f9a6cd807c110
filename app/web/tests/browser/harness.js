// Shared set-up of the browser tests: one Chromium (Debian's, never a
// downloaded one) with a fresh profile, the built page on a loopback port, and
// a new tab per test with the mock host injected before the page's scripts.
import { rmSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serve } from './server.js';

export const BUILD = fileURLToPath(new URL('../../build', import.meta.url));
const MOCK_HOST = fileURLToPath(new URL('./mock-host.js', import.meta.url));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const VIEWPORT = { width: 800, height: 600 };
const env = { server: null, context: null, profile: null, page: null, pageErrors: [], consoleErrors: [], guard: null };

/**
 * How long any wait for the page may take: mounting, a selector, a call to
 * the host, the page going quiet. Every wait is for an event, so this only
 * matters when the page is broken; it is far beyond what a loaded two-core
 * machine needs.
 */
export const WAIT = 60_000;
/**
 * How long one scenario may take in all. A scenario that goes past it (a
 * page stuck in a loop does not answer an evaluate, which has no time-out)
 * gets its tab closed, which fails whatever it waits for; the next scenario
 * gets a new tab.
 */
export const SCENARIO_LIMIT = 180_000;

export async function startEnvironment() {
	env.server = await serve(BUILD);
	env.profile = await mkdtemp(join(tmpdir(), 'orvik-page-test-'));
	env.context = await chromium.launchPersistentContext(env.profile, {
		executablePath: CHROMIUM,
		headless: true,
		viewport: VIEWPORT,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
		],
	});
	env.context.setDefaultTimeout(WAIT);
	env.context.setDefaultNavigationTimeout(WAIT);
	// A run stopped at its time limit exits at once; the profile goes with it.
	const profile = env.profile;
	process.once('exit', () => rmSync(profile, { recursive: true, force: true }));
	await openTab(env.context.pages()[0]);
}

// One tab serves every test (a new tab costs more than a new document).
// Init scripts run again on each navigation, in the order added: the mock
// host first, then every scenario so far, each replacing the one before.
async function openTab(page) {
	env.page = page ?? (await env.context.newPage());
	env.page.on('pageerror', (e) => env.pageErrors.push(e));
	env.page.on('console', (m) => m.type() === 'error' && env.consoleErrors.push(m.text()));
	await env.page.addInitScript({ path: MOCK_HOST });
}

/** Starts the clock of scenario `t` (a node:test context). */
export function guardScenario(t) {
	clearTimeout(env.guard);
	env.guard = setTimeout(() => {
		const text = `"${t.name}" is still running after ${SCENARIO_LIMIT / 1000} s: its tab is closed, so what it waits for fails`;
		console.error(`browser tests: ${text}`);
		t.diagnostic(text);
		env.page?.close().catch(() => {});
	}, SCENARIO_LIMIT);
}

export function endScenario() {
	clearTimeout(env.guard);
	env.guard = null;
}

export async function stopEnvironment() {
	endScenario();
	await env.context?.close();
	await env.server?.close();
	if (env.profile) await rm(env.profile, { recursive: true, force: true });
}

export const origin = () => env.server.origin;
export const served = () => env.server.requests;

/**
 * Opens the page with the mock host scripted by `script`:
 *   { on: { cmd: answer }, once: { cmd: [answers] }, listenAnswer, windowAnswer }
 * and returns a handle with helpers. `prepare(page)` runs just before the
 * page is loaded (say, to intercept a request). Errors thrown in the page fail
 * the test when the handle is closed.
 */
export async function openPage(script = {}, { path = '/', mounted = true, prepare } = {}) {
	if (env.page.isClosed()) await openTab();
	const page = env.page;
	const pageErrors = (env.pageErrors = []);
	const consoleErrors = (env.consoleErrors = []);
	await page.setViewportSize(VIEWPORT);
	await page.addInitScript((s) => window.__ORVIK_MOCK__.load(s), script);
	await prepare?.(page);
	await page.goto(origin() + path);
	// The router boots from modules after the load event; wait for the frame.
	if (mounted) {
		await page.waitForSelector('#desktop').catch((e) => {
			const errors = [...pageErrors.map((x) => x.message), ...consoleErrors];
			const seen = errors.length ? `; errors in the page: ${errors.join(' | ')}` : '';
			throw new Error(`the page did not mount: ${e.message.split('\n')[0]}${seen}`);
		});
	}
	const mock = (fn, arg) => page.evaluate(fn, arg);
	return {
		page,
		pageErrors,
		/** Texts of the errors the page wrote to its console. */
		consoleErrors,
		/** Waits until the page has stopped asking the host for anything. */
		idle: () => mock((limit) => window.__ORVIK_MOCK__.idle(limit), WAIT),
		log: () => mock(() => window.__ORVIK_MOCK__.log),
		calls: () => mock(() => window.__ORVIK_MOCK__.calls),
		windowOps: () => mock(() => window.__ORVIK_MOCK__.windowOps),
		subscriptions: () => mock(() => window.__ORVIK_MOCK__.subscriptions()),
		on: (cmd, answer) => mock(([c, a]) => window.__ORVIK_MOCK__.on(c, a), [cmd, answer]),
		once: (cmd, ...answers) => mock(([c, a]) => window.__ORVIK_MOCK__.once(c, ...a), [cmd, answers]),
		settle: (cmd, answer) => mock(([c, a]) => window.__ORVIK_MOCK__.settle(c, a), [cmd, answer]),
		/** Settles the newest deferred call of `cmd`, so answers arrive out of request order. */
		settleNewest: (cmd, answer) => mock(([c, a]) => window.__ORVIK_MOCK__.settleNewest(c, a), [cmd, answer]),
		pending: (cmd) => mock((c) => window.__ORVIK_MOCK__.pending(c), cmd),
		emit: (event, payload = null) => mock(([e, p]) => window.__ORVIK_MOCK__.emit(e, p), [event, payload]),
		/** Waits until `cmd` has been invoked `times` times in all. */
		waitForCall: (cmd, times = 1) =>
			page.waitForFunction(([c, n]) => window.__ORVIK_MOCK__.calls.filter((x) => x.cmd === c).length >= n, [cmd, times]),
		/** Text of the one element matching `selector`, without surrounding blanks. */
		text: async (selector) => (await page.locator(selector).textContent()).trim(),
		texts: async (selector) => (await page.locator(selector).allTextContents()).map((t) => t.trim()),
		async close() {
			if (pageErrors.length) throw pageErrors[0];
		},
	};
}

/** Waits until `probe()` (run in the test, not the page) gives true; `what` names it in the failure. */
export async function until(what, probe) {
	const end = Date.now() + WAIT;
	while (!(await probe())) {
		if (Date.now() > end) throw new Error(`no ${what} within ${WAIT / 1000} s`);
		await new Promise((resolve) => setTimeout(resolve, 20));
	}
}

/** Runs `fn` with the page opened on `script`, closing it (and failing on page errors) after. */
export async function withPage(script, fn) {
	const p = await openPage(script);
	try {
		await fn(p);
	} finally {
		await p.close();
	}
}

/** The commands in a mock host log (`p.log()`), in order. */
export const invoked = (log) => log.filter((l) => l.startsWith('invoke ')).map((l) => l.slice(7));

/**
 * How a test tells which tab's panel is on screen: for each tab a selector
 * that only its own panel's content matches. A panel's owner keeps its entry
 * up to date.
 */
export const PANEL_MARKS = {
	play: '.window[role=tabpanel] fieldset > legend:text-is("Account")',
	game: '.window[role=tabpanel] #prof',
	logs: '.window[role=tabpanel] > .logs',
	settings: '.window[role=tabpanel] > fieldset > legend:text-is("Servers")',
	credits: '.window[role=tabpanel] > .credits',
};

/** True when the panel of tab `id`, and no other, is on screen. */
export async function showsPanel(p, id) {
	for (const [tab, selector] of Object.entries(PANEL_MARKS)) {
		const count = await p.page.locator(selector).count();
		if (count !== (tab === id ? 1 : 0)) return false;
	}
	return true;
}
