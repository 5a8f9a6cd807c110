// The frame against the mock host: start-up, the error line, the three
// events and the take-down.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { invoked, showsPanel, withPage } from './harness.js';
import {
	SUBSCRIBED,
	defer,
	err,
	ok,
	realmsInfo,
	signedInStart,
	status,
	updateInfo,
} from './fixtures.js';

const PANEL = '.window[role=tabpanel]';
const ERROR_LINE = `${PANEL} > p.error-text:first-child`;
const FIELDS = '.status-bar > .status-bar-field';


describe('start-up', () => {
	test('without a stored sign-in: the three subscriptions, then status, and nothing else', () =>
		withPage({ on: { status: ok(status('signed_out')) } }, async (p) => {
			await p.idle();
			assert.deepEqual(await p.log(), [...SUBSCRIBED, 'invoke status']);
			assert.deepEqual((await p.calls())[0], { cmd: 'status', args: {} });
			assert.ok(await showsPanel(p, 'play'));
			assert.deepEqual(await p.texts(FIELDS), ['Ready', 'Build b42', '']);
		}));

	test('with a stored sign-in: status, check_auth, then realms, characters and the update check', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			assert.deepEqual(await p.log(), [
				...SUBSCRIBED,
				'invoke status',
				'invoke check_auth',
				'invoke list_realms',
				'invoke list_characters',
				'invoke check_update',
			]);
			const calls = await p.calls();
			assert.deepEqual(calls[3], { cmd: 'list_characters', args: { realm: 'eu-1' } });
			assert.deepEqual(calls[4], { cmd: 'check_update', args: { realm: 'eu-1' } });
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));

	test('with no selected realm: no characters asked, the update check is for realm null', () =>
		withPage(signedInStart({ list_realms: ok(realmsInfo(null)) }), async (p) => {
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'check_auth', 'list_realms', 'check_update']);
			assert.deepEqual((await p.calls()).at(-1), { cmd: 'check_update', args: { realm: null } });
		}));

	test('a first status that already says signed in lists no realms', () =>
		withPage({ on: { status: ok(status('signed_in')) } }, async (p) => {
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status']);
		}));

	test('a failing check_auth goes to the error line and loads no realms', () =>
		withPage(signedInStart({ check_auth: err('token store: unreadable') }), async (p) => {
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'check_auth']);
			assert.equal(await p.text(ERROR_LINE), 'token store: unreadable');
		}));

	test('a failing list_realms stops the realm loading without touching the error line', () =>
		withPage(signedInStart({ list_realms: err("Can't reach the account server") }), async (p) => {
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'check_auth', 'list_realms']);
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));

	test('a failing list_characters skips the update check', () =>
		withPage(signedInStart({ list_characters: err('not logged in') }), async (p) => {
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'check_auth', 'list_realms', 'list_characters']);
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));

	test('"Starting…" shows while the status is held back, and tabs switch meanwhile', () =>
		withPage({ on: { status: defer } }, async (p) => {
			await p.waitForCall('status');
			assert.equal(await p.text(PANEL), 'Starting…');
			assert.equal(await p.page.locator(`${PANEL} > p.dim`).count(), 1);
			assert.deepEqual(await p.texts(FIELDS), ['Ready', 'Not installed', '']);

			await p.page.click('menu[role=tablist] a[href="#logs"]');
			assert.equal(await p.page.getAttribute('li[role=tab]:nth-child(3)', 'aria-selected'), 'true');
			assert.equal(await p.text(PANEL), 'Starting…');

			await p.settle('status', ok(status('signed_out')));
			await p.page.waitForSelector('.window[role=tabpanel] .logs');
			assert.deepEqual(await p.texts(FIELDS), ['Ready', 'Build b42', '']);
		}));

	test('a failing first status keeps "Starting…" with the text; a later profile event brings the page up', () =>
		withPage({ once: { status: [err('io: config unreadable')] }, on: { status: ok(status('signed_out')) } }, async (p) => {
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'io: config unreadable');
			assert.match(await p.text(PANEL), /Starting…$/);
			assert.deepEqual(invoked(await p.log()), ['status']); // nothing retries by itself

			await p.emit('profile://updated');
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'status']);
			// A successful status does not clear the error line.
			assert.deepEqual(await p.texts(`${PANEL} > p`), ['io: config unreadable']);
			assert.ok(await showsPanel(p, 'play'));
		}));

	test('a subscription that cannot be made stops start-up at "Starting…" without a message', () =>
		withPage({ listenAnswer: err('not allowed'), on: { status: ok(status('signed_out')) } }, async (p) => {
			await p.idle();
			assert.deepEqual(await p.log(), []);
			assert.equal(await p.text(PANEL), 'Starting…');
		}));
});

describe('the error line', () => {
	test('survives tab switches and is cleared when the next busy command starts', () =>
		withPage(
			signedInStart({ check_update: err('no realm "eu-1" — refresh the realm list') }),
			async (p) => {
				await p.idle();
				const text = 'no realm "eu-1" — refresh the realm list';
				assert.equal(await p.text(ERROR_LINE), text);
				for (const tab of ['game', 'logs', 'settings', 'credits', 'play']) {
					await p.page.click(`a[href="#${tab}"]`);
					assert.equal(await p.text(ERROR_LINE), text, `on tab ${tab}`);
				}

				// The profile event re-reads a "checking" status, so the sign-in check
				// runs again and ends in a new update check, run busy.
				await p.on('check_update', defer);
				await p.emit('profile://updated');
				await p.waitForCall('check_update', 2);
				assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
				await p.settle('check_update', ok(updateInfo));
				await p.idle();
				assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
			},
		));

	test('server texts with markup show as literal text', () => {
		const hostile = '<img src=x onerror="window.__hit=1"><b>bold</b> & more';
		return withPage({ on: { status: err(hostile) } }, async (p) => {
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), hostile);
			assert.equal(await p.page.locator(`${ERROR_LINE} *`).count(), 0);
			assert.equal(await p.page.evaluate(() => window.__hit), undefined);
		});
	});

	test('a build name with markup shows as literal text in the status bar', () =>
		withPage({ on: { status: ok(status('signed_out', { installed_build: '<i>b42</i>' })) } }, async (p) => {
			await p.idle();
			assert.equal((await p.texts(FIELDS))[1], 'Build <i>b42</i>');
			assert.equal(await p.page.locator('.status-bar i').count(), 0);
		}));
});

describe('events', () => {
	test('a "downloading" progress changes only the progress', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			const before = await p.log();
			await p.emit('update://progress', {
				state: 'downloading',
				done_bytes: 1_200_000_000,
				total_bytes: 3_400_000_000,
				bytes_per_sec: 0,
				eta_secs: null,
				ranges_done: 1,
				ranges_total: 9,
			});
			await p.idle();
			assert.deepEqual(await p.log(), before);
			assert.deepEqual(await p.texts(FIELDS), ['Downloading', '—', '1.20 GB / 3.40 GB · ETA —']);
		}));

	test('"up_to_date" while signed in re-reads the status and lists the realms again, nothing more', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			const before = (await p.log()).length;
			await p.on('status', ok(status('signed_in', { installed_build: 'b43' })));
			await p.emit('update://progress', { state: 'up_to_date', build: 'b43' });
			await p.idle();
			assert.deepEqual((await p.log()).slice(before), ['invoke status', 'invoke list_realms']);
			assert.deepEqual(await p.texts(FIELDS), ['Up to date', 'Build b43', '']);
		}));

	test('"ready" while signed out re-reads the status only', () =>
		withPage({ on: { status: ok(status('signed_out')) } }, async (p) => {
			await p.idle();
			await p.on('status', ok(status('signed_out', { installed_build: 'b43' })));
			await p.emit('update://progress', { state: 'ready', build: 'b43' });
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'status']);
			assert.deepEqual(await p.texts(FIELDS), ['Installed b43', 'Build b43', '']);
		}));

	test('"failed" re-reads the status only, even when signed in', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			const before = (await p.log()).length;
			await p.on('status', ok(status('signed_in')));
			await p.emit('update://progress', { state: 'failed', error: 'verification: pack hash mismatch' });
			await p.idle();
			assert.deepEqual((await p.log()).slice(before), ['invoke status']);
			assert.deepEqual(await p.texts(FIELDS), ['Failed', 'Build b42', '']);
		}));

	test('a status request that fails inside the progress handler ends it quietly', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			const before = (await p.log()).length;
			await p.on('status', err('io: broken'));
			await p.emit('update://progress', { state: 'up_to_date', build: 'b42' });
			await p.idle();
			assert.deepEqual((await p.log()).slice(before), ['invoke status']);
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));

	test('"game://exited" re-reads the status; "profile://updated" re-reads it too', () =>
		withPage({ on: { status: ok(status('signed_out', { game_running: true })) } }, async (p) => {
			await p.idle();
			assert.equal((await p.texts(FIELDS))[2], 'Game running');
			await p.on('status', ok(status('signed_out')));
			await p.emit('game://exited', { code: 0, log: 'session-1.log', secs: 61 });
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'status']);
			assert.equal((await p.texts(FIELDS))[2], '');

			await p.emit('profile://updated');
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'status', 'status']);
		}));

	test('a stored sign-in is checked again after a profile event brings back "checking"', () =>
		withPage(signedInStart(), async (p) => {
			await p.idle();
			const before = (await p.log()).length;
			await p.emit('profile://updated');
			await p.idle();
			assert.deepEqual((await p.log()).slice(before), [
				'invoke status',
				'invoke check_auth',
				'invoke list_realms',
				'invoke list_characters',
				'invoke check_update',
			]);
		}));

	test('two status refreshes at once start only one sign-in check', () =>
		withPage(signedInStart({ check_auth: defer }), async (p) => {
			await p.waitForCall('check_auth');
			await p.emit('profile://updated');
			await p.waitForCall('status', 2);
			await p.idle();
			assert.equal(await p.pending('check_auth'), 1);
			await p.settle('check_auth', ok(status('signed_in')));
			await p.idle();
			assert.deepEqual(invoked(await p.log()), [
				'status',
				'check_auth',
				'status',
				'list_realms',
				'list_characters',
				'check_update',
			]);
		}));
});

describe('take-down', () => {
	test('leaving the page calls each remover in the order made; later events reach nothing', () =>
		withPage({ on: { status: ok(status('signed_out')) } }, async (p) => {
			await p.idle();
			assert.equal((await p.subscriptions()).length, 3);
			await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
			await p.idle();
			assert.deepEqual((await p.log()).slice(-3), [
				'unlisten update://progress',
				'unlisten profile://updated',
				'unlisten game://exited',
			]);
			assert.deepEqual(await p.subscriptions(), []);
			await p.emit('profile://updated');
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status']);
		}));
});
