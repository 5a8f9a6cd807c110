// The Logs tab against the mock host: list and tail, the pick, refresh after a
// game exit, "Delete all", "Open folder" and their failures.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage } from './harness.js';
import { defer, err, ok, status } from './fixtures.js';

const PANEL = '.window[role=tabpanel]';
const ROWS = '.logs ul.tree-view li';
const ROW_BUTTONS = '.logs ul.tree-view button.row-btn';
const SELECTED = '.logs button.row-btn.selected';
const VIEWER = '.logs .pane pre';
const TAB_ERROR = `${PANEL} > .row.spread + p.error-text`;
const button = (label) => `${PANEL} .row.spread button:text-is("${label}")`;

const entry = (name, len, modified_unix) => ({ name, len, modified_unix });
// Newest first, as the shell lists them; launcher.log is the newest file.
const LOGS = [
	entry('launcher.log', 2048, 1700000300),
	entry('game-2026-01-02-030405.log', 1500, 1700000200),
	entry('game-2026-01-01-000000.log', 0, 0),
];

const startOnLogs = (over = {}, once = {}) => ({
	on: {
		status: ok(status('signed_out')),
		logs_dir: ok('/home/ann/Orvik/logs'),
		list_logs: ok(LOGS),
		read_log: ok('line 1\nline 2\n'),
		...over,
	},
	once,
});

async function withLogs(script, fn) {
	const p = await openPage(script);
	try {
		await p.idle();
		await p.page.click('a[href="#logs"]');
		await p.idle();
		await fn(p);
	} finally {
		await p.close();
	}
}

const reads = async (p) => (await p.calls()).filter((c) => c.cmd === 'read_log').map((c) => c.args);
const invokedSince = async (p, n) =>
	(await p.log())
		.slice(n)
		.filter((l) => l.startsWith('invoke '))
		.map((l) => l.slice(7));

/** Answers the next confirmation dialog with `accept`, keeping its message. */
function answerConfirm(page, accept) {
	const seen = [];
	page.once('dialog', async (d) => {
		seen.push(`${d.type()}: ${d.message()}`);
		await (accept ? d.accept() : d.dismiss());
	});
	return seen;
}

describe('Logs tab: list and viewer', () => {
	test('lists the logs, picks the newest session log over launcher.log and shows its end', () =>
		withLogs(startOnLogs(), async (p) => {
			assert.equal(await p.text(`${PANEL} .row.spread > span.dim.mono`), '/home/ann/Orvik/logs');
			assert.equal(await p.page.getAttribute(`${PANEL} .row.spread > span.dim.mono`, 'title'), '/home/ann/Orvik/logs');
			assert.deepEqual(await p.texts(ROW_BUTTONS), ['launcher', '2026-01-02-030405', '2026-01-01-000000']);
			const titles = await p.page.$$eval(ROW_BUTTONS, (b) => b.map((x) => x.title));
			assert.match(titles[1], /^game-2026-01-02-030405\.log · 2 kB · \S/);
			// An unreadable modification time leaves nothing after the separator.
			assert.equal(titles[2], 'game-2026-01-01-000000.log · 0 B · ');
			assert.equal(await p.text(SELECTED), '2026-01-02-030405');
			assert.deepEqual(await reads(p), [{ name: 'game-2026-01-02-030405.log', maxBytes: null }]);
			assert.equal(await p.page.textContent(VIEWER), 'line 1\nline 2\n');
			assert.equal(await p.page.isEnabled(button('Copy')), true);
			assert.equal(await p.page.isEnabled(button('Delete all')), true);
		}));

	test('with no logs: the hint, an empty viewer, Copy and Delete all disabled, no read', () =>
		withLogs(startOnLogs({ list_logs: ok([]) }), async (p) => {
			assert.deepEqual(await p.texts(ROWS), ['No logs yet — press Play.']);
			assert.equal(await p.page.locator(`${ROWS}.dim`).count(), 1);
			assert.equal(await p.page.textContent(VIEWER), '');
			assert.equal(await p.page.isEnabled(button('Copy')), false);
			assert.equal(await p.page.isEnabled(button('Delete all')), false);
			assert.equal(await p.page.isEnabled(button('Refresh')), true);
			assert.equal(await p.page.isEnabled(button('Open folder')), true);
			assert.deepEqual(await reads(p), []);
		}));

	test('with only launcher.log, it is picked; an empty log leaves Copy disabled', () =>
		withLogs(startOnLogs({ list_logs: ok([LOGS[0]]), read_log: ok('') }), async (p) => {
			assert.equal(await p.text(SELECTED), 'launcher');
			assert.equal(await p.page.isEnabled(button('Copy')), false);
		}));

	test('a click reads that log (again when picked already); the viewer scrolls to the end', () => {
		const long = Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n');
		return withLogs(startOnLogs({ read_log: ok(long) }), async (p) => {
			await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
			await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
			await p.idle();
			assert.deepEqual((await reads(p)).map((a) => a.name), [
				'game-2026-01-02-030405.log',
				'launcher.log',
				'launcher.log',
			]);
			assert.equal(await p.text(SELECTED), 'launcher');
			const scroll = await p.page.$eval('.logs .pane', (el) => [el.scrollTop, el.scrollHeight - el.clientHeight]);
			assert.ok(scroll[1] > 0, 'the text overflows the pane');
			assert.equal(scroll[0], scroll[1]);
		});
	});

	test('a log text with markup shows as literal text', () => {
		const hostile = '<img src=x onerror="window.__hit=1"><b>not bold</b>';
		return withLogs(startOnLogs({ read_log: ok(hostile) }), async (p) => {
			assert.equal(await p.page.textContent(VIEWER), hostile);
			assert.equal(await p.page.locator(`${VIEWER} *`).count(), 0);
			assert.equal(await p.page.evaluate(() => window.__hit), undefined);
		});
	});

	test('an answer for a log that is no longer picked is dropped, text or failure', () =>
		withLogs(startOnLogs({ read_log: defer }), async (p) => {
			// The opening read of the newest session log is still out; pick two others.
			await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
			await p.page.click(`${ROW_BUTTONS} >> text=2026-01-01-000000`);
			assert.equal(await p.pending('read_log'), 3);
			await p.settle('read_log', ok('text of the session log'));
			await p.settle('read_log', err('io: No such file or directory'));
			await p.idle();
			assert.equal(await p.page.textContent(VIEWER), '');
			assert.equal(await p.page.locator(TAB_ERROR).count(), 0);
			await p.settle('read_log', ok('text of the old session'));
			await p.idle();
			assert.equal(await p.text(SELECTED), '2026-01-01-000000');
			assert.equal(await p.page.textContent(VIEWER), 'text of the old session');
		}));

	test('a failed read shows its text and empties the viewer; the next good read clears it', () =>
		withLogs(
			startOnLogs({}, { read_log: [err('install: not a log name: game-..log')] }),
			async (p) => {
				assert.equal(await p.text(TAB_ERROR), 'install: not a log name: game-..log');
				assert.equal(await p.page.textContent(VIEWER), '');
				assert.equal(await p.text(SELECTED), '2026-01-02-030405');
				await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
				await p.idle();
				assert.equal(await p.page.locator(TAB_ERROR).count(), 0);
				assert.equal(await p.page.textContent(VIEWER), 'line 1\nline 2\n');
			},
		));

	test('Copy hands the text as shown, marker line included, to the clipboard', () => {
		const cut = '[… 900 earlier bytes not shown …]\nlast line\n';
		return withLogs(startOnLogs({ read_log: ok(cut) }), async (p) => {
			await p.page.evaluate(() => {
				window.__copied = [];
				Object.defineProperty(navigator, 'clipboard', {
					value: { writeText: async (t) => void window.__copied.push(t) },
				});
			});
			await p.page.click(button('Copy'));
			await p.idle();
			assert.deepEqual(await p.page.evaluate(() => window.__copied), [cut]);
		});
	});
});

describe('Logs tab: refresh and the wanted log', () => {
	test('Refresh keeps the picked log while listed and falls back to the default when it is gone', () =>
		withLogs(startOnLogs(), async (p) => {
			await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
			await p.page.click(button('Refresh'));
			await p.idle();
			assert.equal(await p.text(SELECTED), 'launcher');
			await p.on('list_logs', ok([LOGS[1], LOGS[2]]));
			await p.page.click(`${ROW_BUTTONS} >> text=2026-01-01-000000`);
			await p.on('list_logs', ok([LOGS[0], LOGS[1]]));
			await p.page.click(button('Refresh'));
			await p.idle();
			assert.equal(await p.text(SELECTED), '2026-01-02-030405');
		}));

	test('"View log" on the Play tab opens this tab on that log; a vanished log gives the default pick', async () => {
		for (const [log, shown] of [
			['game-2026-01-01-000000.log', '2026-01-01-000000'],
			['game-1999-01-01-000000.log', '2026-01-02-030405'],
		]) {
			const p = await openPage(startOnLogs({ status: ok(status('signed_in')) }));
			try {
				await p.idle();
				await p.emit('game://exited', { code: 0, log, secs: 5 });
				await p.idle();
				await p.page.click('button:text-is("View log")');
				await p.idle();
				assert.equal(await p.text(SELECTED), shown, log);
				// Both the wanted refresh and the opening one read the picked log.
				const names = (await reads(p)).map((a) => a.name);
				assert.ok(names.length >= 1 && names.every((n) => n === `game-${shown}.log`), names.join());
				// The wish is taken once: a later refresh keeps the pick.
				await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
				await p.page.click(button('Refresh'));
				await p.idle();
				assert.equal(await p.text(SELECTED), 'launcher');
			} finally {
				await p.close();
			}
		}
	});

	test('leaving the tab and coming back shows the default pick again', () =>
		withLogs(startOnLogs(), async (p) => {
			await p.page.click(`${ROW_BUTTONS} >> text=launcher`);
			await p.page.click('a[href="#play"]');
			await p.page.click('a[href="#logs"]');
			await p.idle();
			assert.equal(await p.text(SELECTED), '2026-01-02-030405');
		}));

	test('a failing list keeps list, pick and text; the next successful action clears the line', () =>
		withLogs(startOnLogs(), async (p) => {
			await p.on('list_logs', err('mock: list refused'));
			await p.page.click(button('Refresh'));
			await p.idle();
			assert.equal(await p.text(TAB_ERROR), 'mock: list refused');
			assert.equal((await p.texts(ROW_BUTTONS)).length, 3);
			assert.equal(await p.page.textContent(VIEWER), 'line 1\nline 2\n');
			await p.on('list_logs', ok([]));
			await p.page.click(button('Refresh'));
			await p.idle();
			assert.equal(await p.page.locator(TAB_ERROR).count(), 0);
		}));

	test('"game://exited" while the tab is shown reloads the list and the shown log', () =>
		withLogs(startOnLogs(), async (p) => {
			const before = (await p.log()).length;
			await p.on('list_logs', ok([entry('game-2026-01-03-000000.log', 10, 1700000400), ...LOGS]));
			await p.on('read_log', ok('=== exit 0 ===\n'));
			await p.emit('game://exited', { code: 0, log: 'game-2026-01-02-030405.log', secs: 61 });
			await p.idle();
			assert.deepEqual(await invokedSince(p, before), ['status', 'list_logs', 'read_log']);
			// The log shown before stays picked; it now ends with the exit line.
			assert.equal(await p.text(SELECTED), '2026-01-02-030405');
			assert.equal(await p.page.textContent(VIEWER), '=== exit 0 ===\n');
		}));
});

describe('Logs tab: folder and deleting', () => {
	test('Open folder asks the shell; a failure shows on the line and clears on the next success', () =>
		withLogs(startOnLogs({}, { open_logs_dir: [err('install: xdg-open: No such file or directory'), ok(null)] }), async (p) => {
			await p.page.click(button('Open folder'));
			await p.idle();
			assert.equal(await p.text(TAB_ERROR), 'install: xdg-open: No such file or directory');
			await p.page.click(button('Open folder'));
			await p.idle();
			assert.equal(await p.page.locator(TAB_ERROR).count(), 0);
			assert.equal((await p.calls()).filter((c) => c.cmd === 'open_logs_dir').length, 2);
		}));

	test('Delete all asks first; declining sends nothing', () =>
		withLogs(startOnLogs(), async (p) => {
			const seen = answerConfirm(p.page, false);
			await p.page.click(button('Delete all'));
			await p.idle();
			assert.equal(seen.length, 1);
			assert.match(seen[0], /^confirm: Delete all session logs\? Only launcher\.log is kept/);
			assert.match(seen[0], /log of a game that is running now is deleted too/);
			assert.equal((await p.calls()).filter((c) => c.cmd === 'clear_logs').length, 0);
			assert.equal((await p.texts(ROW_BUTTONS)).length, 3);
		}));

	test('Delete all, confirmed, lists what is left and shows launcher.log', () =>
		withLogs(startOnLogs({ clear_logs: ok([LOGS[0]]) }), async (p) => {
			answerConfirm(p.page, true);
			const before = (await p.log()).length;
			await p.page.click(button('Delete all'));
			await p.idle();
			assert.deepEqual(await invokedSince(p, before), ['clear_logs', 'read_log']);
			assert.deepEqual(await p.texts(ROW_BUTTONS), ['launcher']);
			assert.equal(await p.text(SELECTED), 'launcher');
			assert.deepEqual((await reads(p)).at(-1), { name: 'launcher.log', maxBytes: null });
		}));

	test('a failing Delete all keeps list, pick and text and shows the failure', () =>
		withLogs(startOnLogs({ clear_logs: err('mock: clear refused') }), async (p) => {
			answerConfirm(p.page, true);
			await p.page.click(button('Delete all'));
			await p.idle();
			assert.equal(await p.text(TAB_ERROR), 'mock: clear refused');
			assert.equal((await p.texts(ROW_BUTTONS)).length, 3);
			assert.equal(await p.text(SELECTED), '2026-01-02-030405');
			assert.equal(await p.page.textContent(VIEWER), 'line 1\nline 2\n');
		}));
});

describe('Logs tab: deleting with nothing to delete', () => {
	test('Delete all with only launcher.log listed still asks the shell and shows the same list', () =>
		withLogs(startOnLogs({ list_logs: ok([LOGS[0]]), clear_logs: ok([LOGS[0]]) }), async (p) => {
			answerConfirm(p.page, true);
			const before = (await p.log()).length;
			await p.page.click(button('Delete all'));
			await p.idle();
			assert.deepEqual(await invokedSince(p, before), ['clear_logs', 'read_log']);
			assert.deepEqual(await p.texts(ROW_BUTTONS), ['launcher']);
			assert.equal(await p.text(SELECTED), 'launcher');
			assert.equal(await p.page.textContent(VIEWER), 'line 1\nline 2\n');
			assert.equal(await p.page.isEnabled(button('Delete all')), true);
		}));
});
