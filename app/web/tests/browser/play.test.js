// The Play tab against the mock host: the account box, the realm and
// character box, the build, progress and play boxes, and the frame's handlers
// behind them, including answers that arrive late or out of order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { invoked, showsPanel, withPage } from './harness.js';
import {
	characters,
	config,
	defer,
	err,
	ok,
	realm,
	realmsInfo,
	status,
	updateInfo,
} from './fixtures.js';

const PANEL = '.window[role=tabpanel]';
const ERROR_LINE = `${PANEL} > p.error-text`;
const box = (legend) => `${PANEL} fieldset:has(> legend:text-is("${legend}"))`;
const ACCOUNT = box('Account');
const REALM = box('Realm');
const BUILD = box('Build');
const PROGRESS = box('Progress');
const PLAY = `${PANEL} .actions button.default`;
const UPDATE = `${PANEL} .actions button:not(.default)`;
const NBSP = '\u00a0';
const DOT = '\u00a0·\u00a0 ';
const UNREACHABLE = "Can't reach the account server at http://127.0.0.1:9. Check your connection, or change the server in Settings.";

/** The commands sent since `before` calls (as `p.calls()` counts them). */
const since = async (p, before) => (await p.calls()).slice(before);
const disabled = (p, selector) => p.page.locator(selector).isDisabled();
const button = (scope, label) => `${scope} button:text-is("${label}")`;
/** The selected option's text of a drop-down, or null when none is selected. */
const shown = (p, selector) =>
	p.page.$eval(selector, (s) => (s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent.trim()));
const optionTexts = (p, selector) => p.page.$$eval(`${selector} option`, (os) => os.map((o) => o.textContent));
/** Answers the next prompt or confirmation of the page with `answer` (null declines). */
const answerDialog = (p, answer) =>
	new Promise((resolve) =>
		p.page.once('dialog', async (d) => {
			const asked = { type: d.type(), message: d.message(), value: d.defaultValue() };
			if (answer === null) await d.dismiss();
			else await d.accept(answer === true ? undefined : answer);
			resolve(asked);
		}),
	);

/**
 * A start with a stored sign-in that checks out (`first` is the first status);
 * later status requests say signed in, so a reload of the status does not
 * sign in again.
 */
const start = (over = {}) => {
	const { first = ok(status('checking')), ...rest } = over;
	return {
		once: { status: [first] },
		on: {
			status: ok(status('signed_in')),
			check_auth: ok(status('signed_in')),
			list_realms: ok(realmsInfo()),
			list_characters: ok(characters),
			check_update: ok(updateInfo),
			...rest,
		},
	};
};

const signedOut = (over = {}) => ({ on: { status: ok(status('signed_out')), ...over } });

const downloading = {
	state: 'downloading',
	done_bytes: 350_000_000,
	total_bytes: 1_000_000_000,
	bytes_per_sec: 2_500_000,
	eta_secs: 260,
	ranges_done: 3,
	ranges_total: 9,
};

describe('account box', () => {
	test('a stored sign-in shows "Signing you in…" with a full bar, then the signed-in row', () =>
		withPage(start({ check_auth: defer }), async (p) => {
			await p.waitForCall('check_auth');
			assert.equal(await p.text(`${ACCOUNT} > p`), 'Signing you in…');
			assert.equal(
				await p.page.$eval(`${ACCOUNT} .progress-indicator.segmented > .progress-indicator-bar`, (b) => b.style.width),
				'100%',
			);
			assert.equal(await p.page.locator(`${ACCOUNT} button`).count(), 0);
			await p.settle('check_auth', ok(status('signed_in')));
			await p.idle();
			assert.equal(await p.text(`${ACCOUNT} .row.spread > span`), 'Signed in as ann');
			assert.equal(await p.text(`${ACCOUNT} .row.spread b`), 'ann');
		}));

	test('sign in: the form sends ident and password, empties the password at once, and the realms load', () =>
		withPage(signedOut({ login: defer }), async (p) => {
			await p.idle();
			assert.deepEqual(await p.texts(`${ACCOUNT} label`), ['User name or e-mail', 'Password']);
			assert.equal(await p.page.locator('#email').count(), 0);
			assert.equal(await p.page.getAttribute('#pw', 'type'), 'password');
			await p.page.fill('#ident', 'ann');
			await p.page.fill('#pw', 'hunter2');
			await p.page.press('#pw', 'Enter');
			await p.waitForCall('login');
			assert.deepEqual((await p.calls()).at(-1), { cmd: 'login', args: { ident: 'ann', password: 'hunter2' } });
			assert.equal(await p.page.inputValue('#pw'), '');
			assert.equal(await p.page.inputValue('#ident'), 'ann');
			assert.ok(await disabled(p, button(ACCOUNT, 'Log in')));

			await p.on('list_realms', ok(realmsInfo()));
			await p.on('list_characters', ok(characters));
			await p.on('check_update', ok(updateInfo));
			await p.settle('login', ok(status('signed_in')));
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'login', 'list_realms', 'list_characters', 'check_update']);
			assert.equal(await p.text(`${ACCOUNT} .row.spread > span`), 'Signed in as ann');
			assert.equal(await shown(p, '#realm'), `EU-1 — eu ${NBSP}· up to date`);
			assert.equal(await shown(p, '#character'), 'Bo');
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));

	test('a refused sign-in shows the server\'s text; the form keeps the user name and loses the password', () =>
		withPage(signedOut({ login: err('wrong user name or password') }), async (p) => {
			await p.idle();
			await p.page.fill('#ident', 'ann@example.org');
			await p.page.fill('#pw', 'wrong');
			await p.page.click(button(ACCOUNT, 'Log in'));
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'wrong user name or password');
			assert.equal(await p.page.inputValue('#ident'), 'ann@example.org');
			assert.equal(await p.page.inputValue('#pw'), '');
			assert.deepEqual(invoked(await p.log()), ['status', 'login']);
		}));

	test('an unreachable account server during sign-in shows its text on the error line', () =>
		withPage(signedOut({ login: err(UNREACHABLE) }), async (p) => {
			await p.idle();
			await p.page.fill('#ident', 'ann');
			await p.page.fill('#pw', 'pw');
			await p.page.click(button(ACCOUNT, 'Log in'));
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), UNREACHABLE);
			assert.equal(await p.page.inputValue('#pw'), '');
		}));

	test('register mode: the e-mail row, the labels, and `register` with the user name as username', () =>
		withPage(signedOut({ register: ok(status('signed_in')), list_realms: ok(realmsInfo()), list_characters: ok([]), check_update: ok(updateInfo) }), async (p) => {
			await p.idle();
			await p.page.fill('#ident', 'ann');
			await p.page.click(button(ACCOUNT, 'Create an account'));
			assert.deepEqual(await p.texts(`${ACCOUNT} label`), ['E-mail', 'User name', 'Password']);
			assert.equal(await p.page.getAttribute('#email', 'type'), 'email');
			assert.equal(await p.page.inputValue('#ident'), 'ann'); // typed text survives the switch
			assert.deepEqual(await p.texts(`${ACCOUNT} .row button`), ['Create account', 'I have an account']);

			// The web view's own validation stops empty fields and a bad address.
			await p.page.fill('#pw', 'pw1');
			await p.page.click(button(ACCOUNT, 'Create account'));
			await p.page.fill('#email', 'not an address');
			await p.page.click(button(ACCOUNT, 'Create account'));
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status']);
			assert.equal(await p.page.inputValue('#pw'), 'pw1');

			await p.page.fill('#email', 'ann@example.org');
			await p.page.click(button(ACCOUNT, 'Create account'));
			await p.idle();
			assert.deepEqual((await p.calls())[1], {
				cmd: 'register',
				args: { email: 'ann@example.org', username: 'ann', password: 'pw1' },
			});
			assert.deepEqual(invoked(await p.log()).slice(1), ['register', 'list_realms', 'list_characters', 'check_update']);
		}));

	test('an empty user name or password sends nothing', () =>
		withPage(signedOut(), async (p) => {
			await p.idle();
			await p.page.click(button(ACCOUNT, 'Log in'));
			await p.page.fill('#ident', 'ann');
			await p.page.press('#ident', 'Enter');
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status']);
		}));

	test('while a command runs the submit button is disabled, but the mode still switches', () =>
		withPage(signedOut({ login: defer }), async (p) => {
			await p.idle();
			await p.page.fill('#ident', 'ann');
			await p.page.fill('#pw', 'pw');
			await p.page.click(button(ACCOUNT, 'Log in'));
			await p.waitForCall('login');
			await p.page.click(button(ACCOUNT, 'Create an account'));
			assert.ok(await disabled(p, button(ACCOUNT, 'Create account')));
			assert.equal(await p.page.locator('#email').count(), 1);
			await p.page.fill('#pw', 'again');
			await p.page.press('#pw', 'Enter');
			await p.settle('login', err('wrong user name or password'));
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'login']);
		}));

	test('the password never reaches the console, and is gone from the page after the call', () =>
		withPage(signedOut({ login: ok(status('signed_in')), list_realms: ok(realmsInfo()), list_characters: ok(characters), check_update: ok(updateInfo) }), async (p) => {
			const consoleTexts = [];
			const listener = (m) => consoleTexts.push(m.text());
			p.page.on('console', listener);
			try {
				await p.idle();
				await p.page.fill('#ident', 'ann');
				await p.page.fill('#pw', 's3cret-pass');
				await p.page.click(button(ACCOUNT, 'Log in'));
				await p.idle();
				assert.equal(await p.text(`${ACCOUNT} .row.spread > span`), 'Signed in as ann');
				await p.on('status', ok(status('signed_out')));
				await p.on('logout', ok(status('signed_out')));
				await p.page.click(button(ACCOUNT, 'Log out'));
				await p.idle();
				assert.equal(await p.page.inputValue('#pw'), '');
				const html = await p.page.content();
				assert.ok(!html.includes('s3cret-pass'));
				assert.ok(!consoleTexts.some((t) => t.includes('s3cret-pass')));
				const others = (await p.calls()).filter((c) => c.cmd !== 'login');
				assert.ok(!others.some((c) => JSON.stringify(c.args).includes('s3cret-pass')));
			} finally {
				p.page.off('console', listener);
			}
		}));

	test('unreachable: the texts, "Try again" that signs in fills the realm box; a second failure shows the new error', () =>
		withPage({ on: { status: ok(status('unreachable')) } }, async (p) => {
			await p.idle();
			assert.deepEqual(await p.texts(`${ACCOUNT} > p`), [
				"Can't reach the account server",
				'Signing in and downloading updates need a connection. Your game settings and your logs are on this machine, so those tabs still work.',
			]);
			assert.deepEqual(await p.texts(`${ACCOUNT} .row button`), ['Try again', 'Change server']);
			assert.equal(await p.page.$eval(`${ACCOUNT} details`, (d) => d.open), false);
			await p.page.click(`${ACCOUNT} summary`);
			assert.deepEqual(await p.texts(`${ACCOUNT} details p.mono.dim`), ['http://127.0.0.1:9', 'network: connection refused']);

			await p.on('check_auth', ok({ ...status('unreachable'), auth: { state: 'unreachable', error: 'network: timed out' } }));
			await p.page.click(button(ACCOUNT, 'Try again'));
			await p.idle();
			assert.deepEqual(await p.texts(`${ACCOUNT} details p.mono.dim`), ['http://127.0.0.1:9', 'network: timed out']);

			await p.on('check_auth', ok(status('signed_in')));
			await p.on('list_realms', ok(realmsInfo()));
			await p.on('list_characters', ok(characters));
			await p.on('check_update', ok(updateInfo));
			await p.page.click(button(ACCOUNT, 'Try again'));
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'check_auth', 'check_auth', 'list_realms', 'list_characters', 'check_update']);
			assert.equal(await p.text(`${ACCOUNT} .row.spread > span`), 'Signed in as ann');
			assert.deepEqual(await optionTexts(p, '#character'), ['Bo', 'Cy']);
		}));

	test('"Change server" opens the Settings tab and sends nothing', () =>
		withPage({ on: { status: ok(status('unreachable')) } }, async (p) => {
			await p.idle();
			await p.page.click(button(ACCOUNT, 'Change server'));
			await p.idle();
			assert.ok(await showsPanel(p, 'settings'));
			assert.deepEqual(invoked(await p.log()), ['status']);
		}));

	test('log out: the status is reloaded, and the form shows the user name typed at sign-in; another tab resets it', () =>
		withPage(signedOut({ login: ok(status('signed_in')), list_realms: ok(realmsInfo()), list_characters: ok(characters), check_update: ok(updateInfo) }), async (p) => {
			await p.idle();
			await p.page.fill('#ident', 'ann');
			await p.page.fill('#pw', 'pw');
			await p.page.click(button(ACCOUNT, 'Log in'));
			await p.idle();
			await p.on('status', ok(status('signed_in')));
			await p.on('logout', err('io: token file busy'));
			await p.page.click(button(ACCOUNT, 'Log out'));
			await p.idle();
			// A failed logout still reloads the status.
			assert.deepEqual(invoked(await p.log()).slice(-2), ['logout', 'status']);
			assert.equal(await p.text(ERROR_LINE), 'io: token file busy');
			await p.on('status', ok(status('signed_out')));
			await p.on('logout', ok(status('signed_out')));
			await p.page.click(button(ACCOUNT, 'Log out'));
			await p.idle();
			assert.equal(await p.page.inputValue('#ident'), 'ann');
			assert.equal(await p.page.inputValue('#pw'), '');
			assert.equal(await p.page.locator(REALM).count(), 0);

			await p.page.click('a[href="#logs"]');
			await p.page.click('a[href="#play"]');
			assert.equal(await p.page.inputValue('#ident'), '');
			assert.deepEqual(await p.texts(`${ACCOUNT} label`), ['User name or e-mail', 'Password']);
		}));
});

describe('realm and character box', () => {
	const realms = {
		selected: 'eu-1',
		realms: [
			realm('eu-1', { name: 'Aster', geo: 'eu' }),
			realm('us-1', { name: 'Birch', geo: '', public_test: true, compat: 'installed_older', playable: false }),
			realm('mt-1', { name: 'Cedar', status: 'maintenance', playable: false }),
			realm('nw-1', { name: 'Dune', compat: 'installed_newer', playable: false, build: 'b40' }),
			realm('ni-1', { name: 'Elm', compat: 'not_installed', playable: false }),
		],
	};

	test('labels with geo, test mark and state word; the shell\'s choice and the remembered character are shown', () =>
		withPage(
			start({
				first: ok(status('checking', { config: config({ last_realm: 'eu-1', last_character: 12 }) })),
				list_realms: ok(realms),
			}),
			async (p) => {
				await p.idle();
				assert.deepEqual(await optionTexts(p, '#realm'), [
					`Aster — eu ${NBSP}· up to date`,
					`Birch (test) ${NBSP}· update required`,
					`Cedar — eu ${NBSP}· maintenance`,
					`Dune — eu ${NBSP}· realm behind`,
					`Elm — eu ${NBSP}· not installed`,
				]);
				assert.equal(await p.page.inputValue('#realm'), 'eu-1');
				assert.equal(await shown(p, '#character'), 'Cy');
				assert.equal(await p.page.locator('#realm option[disabled]').count(), 0);
			},
		));

	test('picking a realm lists its characters, remembers the pair with the whole working copy, then checks it', () =>
		withPage(start({ list_realms: ok(realms) }), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			await p.on('list_characters', ok([{ id: 31, realm: 2, name: 'Fen', created_unix: 0 }]));
			await p.page.selectOption('#realm', 'us-1');
			await p.idle();
			const sent = await since(p, before);
			assert.deepEqual(sent.map((c) => c.cmd), ['list_characters', 'save_settings', 'check_update']);
			assert.deepEqual(sent[0].args, { realm: 'us-1' });
			assert.deepEqual(sent[1].args.config, config({ last_realm: 'us-1', last_character: 31 }));
			assert.deepEqual(sent[2].args, { realm: 'us-1' });
			assert.equal(await shown(p, '#character'), 'Fen');
			// The maintenance realm can be chosen; Play stays off for it.
			await p.page.selectOption('#realm', 'mt-1');
			await p.idle();
			assert.equal(await p.page.inputValue('#realm'), 'mt-1');
			assert.ok(await disabled(p, PLAY));
		}));

	test('picking a character remembers it', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			await p.page.selectOption('#character', '12');
			await p.idle();
			const sent = await since(p, before);
			assert.deepEqual(sent, [{ cmd: 'save_settings', args: { config: config({ last_realm: 'eu-1', last_character: 12 }) } }]);
		}));

	test('a failed character list after a pick goes to the error line; nothing is remembered or checked', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			await p.on('list_characters', err(UNREACHABLE));
			await p.page.selectOption('#realm', 'us-1');
			await p.idle();
			assert.deepEqual((await since(p, before)).map((c) => c.cmd), ['list_characters']);
			assert.equal(await p.text(ERROR_LINE), UNREACHABLE);
			assert.deepEqual(await optionTexts(p, '#character'), ['No characters on this realm']);
			assert.ok(await disabled(p, '#character'));
			assert.ok(await disabled(p, button(REALM, 'Delete')));
		}));

	test('a realm list that cannot be loaded: the text under "Technical details", and "Try again" loads again', () =>
		withPage(start({ list_realms: err(UNREACHABLE) }), async (p) => {
			await p.idle();
			assert.equal(await p.text(`${REALM} > p.dim`), "Can't list the realms.");
			assert.equal(await p.text(`${REALM} details p.mono.dim`), UNREACHABLE);
			assert.equal(await p.page.locator('#realm').count(), 0);
			await p.on('list_realms', ok(realmsInfo()));
			await p.page.click(button(REALM, 'Try again'));
			await p.idle();
			assert.deepEqual(invoked(await p.log()).slice(-3), ['list_realms', 'list_characters', 'check_update']);
			assert.equal(await p.page.inputValue('#realm'), 'eu-1');
		}));

	test('an empty realm list shows "No realms are open right now." and no drop-downs', () =>
		withPage(start({ list_realms: ok({ selected: null, realms: [] }) }), async (p) => {
			await p.idle();
			assert.equal(await p.text(`${REALM} > p.dim`), 'No realms are open right now.');
			assert.equal(await p.page.locator(`${REALM} select`).count(), 0);
		}));

	test('New…: the prompt names the realm; cancel and blanks send nothing; a name is trimmed, appended and chosen', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			let asked = answerDialog(p, null);
			await p.page.click(button(REALM, 'New…'));
			assert.deepEqual(await asked, { type: 'prompt', message: 'Name your character on EU-1', value: '' });
			asked = answerDialog(p, '   ');
			await p.page.click(button(REALM, 'New…'));
			await asked;
			await p.idle();
			assert.deepEqual(await since(p, before), []);

			await p.on('create_character', ok({ id: 77, realm: 4, name: 'Dax', created_unix: 0 }));
			asked = answerDialog(p, '  Dax ');
			await p.page.click(button(REALM, 'New…'));
			await asked;
			await p.idle();
			const sent = await since(p, before);
			assert.deepEqual(sent.map((c) => c.cmd), ['create_character', 'save_settings']);
			assert.deepEqual(sent[0].args, { realm: 'eu-1', name: 'Dax' });
			assert.equal(sent[1].args.config.last_character, 77);
			assert.deepEqual(await optionTexts(p, '#character'), ['Bo', 'Cy', 'Dax']);
			assert.equal(await shown(p, '#character'), 'Dax');
		}));

	test('Delete: declining sends nothing; deleting the last character leaves none chosen and remembers 0', () =>
		withPage(start({ list_characters: ok([characters[0]]) }), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			let asked = answerDialog(p, null);
			await p.page.click(button(REALM, 'Delete'));
			assert.deepEqual(await asked, { type: 'confirm', message: 'Delete Bo? Everything they were carrying is lost.', value: '' });
			await p.idle();
			assert.deepEqual(await since(p, before), []);

			await p.on('delete_character', ok(null));
			asked = answerDialog(p, true);
			await p.page.click(button(REALM, 'Delete'));
			await asked;
			await p.idle();
			const sent = await since(p, before);
			assert.deepEqual(sent.map((c) => c.cmd), ['delete_character', 'save_settings']);
			assert.deepEqual(sent[0].args, { id: 11 });
			assert.equal(sent[1].args.config.last_character, 0);
			assert.deepEqual(await optionTexts(p, '#character'), ['No characters on this realm']);
			assert.ok(await disabled(p, button(REALM, 'Delete')));
			assert.ok(!(await disabled(p, button(REALM, 'New…'))));
		}));

	test('refused character commands show the server\'s text and change nothing', () =>
		withPage(start(), async (p) => {
			await p.idle();
			await p.on('create_character', err('that name is taken'));
			let asked = answerDialog(p, 'Bo');
			await p.page.click(button(REALM, 'New…'));
			await asked;
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'that name is taken');
			await p.on('delete_character', err(UNREACHABLE));
			asked = answerDialog(p, true);
			await p.page.click(button(REALM, 'Delete'));
			await asked;
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), UNREACHABLE);
			assert.deepEqual(await optionTexts(p, '#character'), ['Bo', 'Cy']);
			assert.equal(await shown(p, '#character'), 'Bo');
		}));

	test('while the game runs the drop-downs are disabled but New… and Delete are not', () =>
		withPage(start({ check_auth: ok(status('signed_in', { game_running: true })) }), async (p) => {
			await p.idle();
			assert.ok(await disabled(p, '#realm'));
			assert.ok(await disabled(p, '#character'));
			assert.ok(!(await disabled(p, button(REALM, 'New…'))));
			assert.ok(!(await disabled(p, button(REALM, 'Delete'))));
			assert.ok(!(await disabled(p, button(BUILD, 'Check'))));
			assert.equal(await p.text(PLAY), 'Running…');
			assert.ok(await disabled(p, PLAY));
		}));

	test('a chosen slug that no listed realm has leaves the drop-down without a selection', () =>
		withPage(start({ list_realms: ok({ selected: 'gone', realms: [realm('eu-1')] }) }), async (p) => {
			await p.idle();
			assert.equal(await shown(p, '#realm'), null);
		}));
});

describe('build, progress and play', () => {
	test('the main path: sign in, realms and characters, check, update with progress, ready, play, exit, view the log', () =>
		withPage(
			signedOut({
				login: ok(status('signed_in')),
				list_realms: ok({ selected: 'eu-1', realms: [realm('eu-1', { build: 'b43', compat: 'installed_older', playable: false })] }),
				list_characters: ok(characters),
				check_update: ok(updateInfo),
				start_update: ok(null),
				list_logs: ok([]),
				read_log: ok(''),
				logs_dir: ok('/tmp/orvik/logs'),
			}),
			async (p) => {
				await p.idle();
				await p.page.fill('#ident', 'ann');
				await p.page.fill('#pw', 'pw');
				await p.page.click(button(ACCOUNT, 'Log in'));
				await p.idle();
				assert.equal(await p.text(`${BUILD} .mono`), `Installed: b42 ${DOT}EU-1: b43`);
				assert.equal(await p.text(`${BUILD} p.dim`), `3 files, 1 kB to download in 1 request${DOT}5 kB reused from this install`);
				assert.equal(await p.text(UPDATE), 'Update');
				assert.ok(await disabled(p, PLAY)); // the realm needs the update first

				await p.on('status', ok(status('signed_in', { updating: true })));
				await p.page.click(UPDATE);
				await p.idle();
				assert.deepEqual((await p.calls()).slice(-2), [
					{ cmd: 'start_update', args: { realm: 'eu-1' } },
					{ cmd: 'status', args: {} },
				]);
				await p.emit('update://progress', { state: 'checking' });
				await p.emit('update://progress', downloading);
				await p.idle();
				assert.equal(await p.text(`${PROGRESS} > p`), `Downloading${NBSP}— 35% ${NBSP}(3/9 ranges, 2.5 MB/s, ETA 4:20)`);
				assert.equal(await p.page.textContent(`${PROGRESS} > p > span.dim`), `${NBSP}(3/9 ranges, 2.5 MB/s, ETA 4:20)`);
				assert.equal(await p.page.$eval(`${PROGRESS} .progress-indicator-bar`, (b) => b.style.width), '35%');
				for (const control of ['#realm', '#character', button(REALM, 'New…'), button(REALM, 'Delete'), button(BUILD, 'Check'), UPDATE, PLAY]) {
					assert.ok(await disabled(p, control), `${control} is locked`);
				}
				await p.emit('update://progress', { state: 'installing' });
				await p.idle();
				assert.equal(await p.text(`${PROGRESS} > p`), 'Installing');
				assert.equal(await p.page.$eval(`${PROGRESS} .progress-indicator-bar`, (b) => b.style.width), '0%');

				await p.on('status', ok(status('signed_in', { installed_build: 'b43' })));
				await p.on('list_realms', ok({ selected: 'eu-1', realms: [realm('eu-1', { build: 'b43' })] }));
				await p.emit('update://progress', { state: 'ready', build: 'b43' });
				await p.idle();
				assert.equal(await p.text(`${PROGRESS} > p`), 'Installed b43');
				assert.equal(await p.text(`${BUILD} .mono`), `Installed: b43 ${DOT}EU-1: b43`);
				assert.equal(await p.page.locator(`${BUILD} p.dim`).count(), 0);
				assert.equal(await p.page.locator(UPDATE).count(), 0);
				assert.equal(await shown(p, '#realm'), `EU-1 — eu ${NBSP}· up to date`);
				assert.ok(!(await disabled(p, PLAY)));

				await p.on('launch_game', ok('game-20260101-120000.log'));
				await p.on('status', ok(status('signed_in', { installed_build: 'b43', game_running: true })));
				await p.page.click(PLAY);
				await p.idle();
				assert.deepEqual((await p.calls()).slice(-2), [
					{ cmd: 'launch_game', args: { realm: 'eu-1', character: 11 } },
					{ cmd: 'status', args: {} },
				]);
				assert.equal(await p.text(PLAY), 'Running…');
				assert.ok(await disabled(p, PLAY));

				await p.on('status', ok(status('signed_in', { installed_build: 'b43' })));
				await p.emit('game://exited', { code: 0, log: 'game-20260101-120000.log', secs: 754 });
				await p.idle();
				const line = `${PROGRESS} > p:has(button)`;
				assert.equal(await p.text(line), 'Last session ended normally after 12:34. View log');
				assert.equal(await p.page.getAttribute(line, 'class'), 'dim');
				assert.equal(await p.text(PLAY), 'Play');

				await p.page.click(button(PROGRESS, 'View log'));
				await p.idle();
				assert.ok(await showsPanel(p, 'logs'));
			},
		));

	test('nothing installed: "none" and "Install" before any check', () =>
		withPage(
			start({
				check_auth: ok(status('signed_in', { installed_build: null })),
				list_realms: ok({ selected: 'eu-1', realms: [realm('eu-1', { compat: 'not_installed', playable: false })] }),
				check_update: defer,
			}),
			async (p) => {
				await p.waitForCall('check_update');
				assert.equal(await p.text(`${BUILD} .mono`), `Installed: none ${DOT}EU-1: b42`);
				assert.equal(await p.text(UPDATE), 'Install');
				await p.settle('check_update', ok({ ...updateInfo, installed: null, target: 'b42', range_requests: 0 }));
				await p.idle();
				assert.equal(await p.text(`${BUILD} p.dim`), `3 files, 1 kB to download in 0 requests${DOT}5 kB reused from this install`);
			},
		));

	test('up to date: "Up to date." and no update button', () =>
		withPage(start({ check_update: ok({ ...updateInfo, target: 'b42', reuse_bytes: 0 }) }), async (p) => {
			await p.idle();
			assert.equal(await p.text(`${BUILD} p.dim`), 'Up to date.');
			assert.equal(await p.page.locator(UPDATE).count(), 0);
		}));

	// Work on the same build (runtime files to repair, a damaged game) offers the update instead of
	// "Up to date." and says what it does.
	for (const [name, work, said] of [
		['runtime files to repair on the same build', { runtime_bytes: 4_000_000 }, '0 files, 4.0 MB to download in 0 requests'],
		['a damaged game on the same build', { repair_files: 1, repair_bytes: 2_000_000 }, '1 file to repair, 2.0 MB to download'],
	]) {
		test(`${name} offers the update and says what it does`, () =>
			withPage(
				start({
					check_update: ok({ ...updateInfo, target: 'b42', fetch_entries: 0, fetch_bytes: 0, reuse_bytes: 0, range_requests: 0, ...work }),
					start_update: ok(null),
				}),
				async (p) => {
					await p.idle();
					assert.equal(await p.text(`${BUILD} p.dim`), said);
					assert.equal(await p.text(UPDATE), 'Update');
					await p.page.click(UPDATE);
					await p.idle();
					assert.deepEqual((await p.calls()).at(-2), { cmd: 'start_update', args: { realm: 'eu-1' } });
				},
			));
	}

	test('a newer install offers "Switch to" the realm\'s build; an undeployed realm disables the update button', () =>
		withPage(
			start({
				list_realms: ok({
					selected: 'eu-1',
					realms: [realm('eu-1', { build: 'b40', compat: 'installed_newer', playable: false }), realm('us-1', { build: '', compat: 'installed_newer', playable: false })],
				}),
				check_update: ok({ ...updateInfo, target: 'b40' }),
			}),
			async (p) => {
				await p.idle();
				assert.equal(await p.text(UPDATE), 'Switch to b40');
				assert.ok(!(await disabled(p, UPDATE)));
				await p.on('check_update', ok({ ...updateInfo, target: 'b43' }));
				await p.page.selectOption('#realm', 'us-1');
				await p.idle();
				assert.equal(await p.text(`${BUILD} .mono`), `Installed: b42 ${DOT}US-1: not deployed`);
				assert.ok(await disabled(p, UPDATE));
			},
		));

	test('no realm chosen: check and update go out with realm null and the Build box shows the latest build', () =>
		withPage(start({ list_realms: ok(realmsInfo(null)), start_update: ok(null) }), async (p) => {
			await p.idle();
			assert.equal(await p.text(`${BUILD} .mono`), `Installed: b42 ${DOT}Latest: b43`);
			await p.page.click(button(BUILD, 'Check'));
			await p.idle();
			assert.deepEqual((await p.calls()).at(-1), { cmd: 'check_update', args: { realm: null } });
			await p.page.click(UPDATE);
			await p.idle();
			assert.deepEqual((await p.calls()).at(-2), { cmd: 'start_update', args: { realm: null } });
		}));

	test('a failed check empties the information and shows its text', () =>
		withPage(start(), async (p) => {
			await p.idle();
			await p.on('check_update', err('network: content server unreachable'));
			await p.page.click(button(BUILD, 'Check'));
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'network: content server unreachable');
			assert.equal(await p.page.locator(`${BUILD} p.dim`).count(), 0);
		}));

	test('a failed update shows "Failed" and its text, and the tab unlocks', () =>
		withPage(start({ start_update: ok(null) }), async (p) => {
			await p.idle();
			await p.on('status', ok(status('signed_in', { updating: true })));
			await p.page.click(UPDATE);
			await p.emit('update://progress', downloading);
			await p.idle();
			assert.ok(await disabled(p, PLAY));
			await p.on('status', ok(status('signed_in')));
			await p.emit('update://progress', { state: 'failed', error: 'verification: pack hash mismatch' });
			await p.idle();
			assert.equal(await p.text(`${PROGRESS} > p:not(.error-text)`), 'Failed');
			assert.equal(await p.text(`${PROGRESS} > p.error-text`), 'verification: pack hash mismatch');
			assert.ok(!(await disabled(p, PLAY)));
			assert.ok(!(await disabled(p, UPDATE)));
			assert.equal(await p.text(`${BUILD} p.dim`), `3 files, 1 kB to download in 1 request${DOT}5 kB reused from this install`);
		}));

	test('refused updates show their text and reload the status', () =>
		withPage(start(), async (p) => {
			await p.idle();
			for (const refusal of ['close the game before updating', 'an update is already running', 'no realm "eu-1" — refresh the realm list']) {
				await p.on('start_update', err(refusal));
				await p.page.click(UPDATE);
				await p.idle();
				assert.equal(await p.text(ERROR_LINE), refusal);
				assert.deepEqual(invoked(await p.log()).slice(-2), ['start_update', 'status']);
				assert.ok(!(await disabled(p, UPDATE)));
			}
		}));

	test('refused launches show their text, reload nothing and keep the last-session line cleared', () =>
		withPage(start(), async (p) => {
			await p.idle();
			await p.emit('game://exited', { code: 0, log: 'game-1.log', secs: 1 });
			await p.idle();
			for (const refusal of [
				'the game is already running',
				'EU-1 is maintenance.',
				'EU-1 is on build b43 and this install is on b42. Update first.',
				'EU-1 is not installed yet — install it first.',
				'install: no game.zlvp in the install',
			]) {
				await p.on('launch_game', err(refusal));
				await p.page.click(PLAY);
				await p.idle();
				assert.equal(await p.text(ERROR_LINE), refusal);
				assert.equal(invoked(await p.log()).at(-1), 'launch_game');
				assert.equal(await p.page.locator(`${PROGRESS} > p:has(button)`).count(), 0);
			}
		}));

	test('how a session ended: a signal and an error code in the error style', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const line = `${PROGRESS} > p:has(button)`;
			for (const [code, text] of [
				[null, 'Last session ended unexpectedly after 0:07. View log'],
				[3, 'Last session ended with error code 3 after 0:07. View log'],
			]) {
				await p.emit('game://exited', { code, log: 'game-1.log', secs: 7 });
				await p.idle();
				assert.equal(await p.text(line), text);
				assert.equal(await p.page.getAttribute(line, 'class'), 'error-text');
			}
		}));

	test('Play stays off while no character is chosen', () =>
		withPage(start({ list_characters: ok([]) }), async (p) => {
			await p.idle();
			assert.ok(await disabled(p, PLAY));
			assert.equal(await p.text(PLAY), 'Play');
		}));
});

describe('answers that arrive late or out of order', () => {
	test('the final progress event unlocks the tab although the status that raced with it still says updating', () =>
		withPage(start({ start_update: ok(null) }), async (p) => {
			await p.idle();
			await p.on('status', ok(status('signed_in', { updating: true })));
			await p.page.click(UPDATE);
			await p.emit('update://progress', downloading);
			await p.idle();
			assert.ok(await disabled(p, PLAY));
			// The shell clears "updating" only after sending the final event.
			for (const final of [{ state: 'failed', error: 'network: reset' }, { state: 'up_to_date', build: 'b42' }]) {
				await p.emit('update://progress', final);
				await p.idle();
				assert.ok(!(await disabled(p, PLAY)), `${final.state} unlocks`);
				assert.ok(!(await disabled(p, button(BUILD, 'Check'))));
				assert.ok(!(await disabled(p, '#realm')));
			}
			// The next update locks again until its own end.
			await p.page.click(button(BUILD, 'Check'));
			await p.idle();
			await p.page.click(UPDATE);
			await p.idle();
			assert.ok(await disabled(p, PLAY));
			await p.emit('update://progress', { state: 'ready', build: 'b43' });
			await p.idle();
			assert.ok(!(await disabled(p, PLAY)));
		}));

	test('a final event that arrives before start_update answers still ends the update', () =>
		withPage(start({ start_update: defer }), async (p) => {
			await p.idle();
			await p.page.click(UPDATE);
			await p.waitForCall('start_update');
			await p.on('status', ok(status('signed_in', { updating: true })));
			await p.emit('update://progress', { state: 'ready', build: 'b42' });
			await p.settle('start_update', ok(null));
			await p.idle();
			assert.ok(!(await disabled(p, PLAY)));
		}));

	test('characters of a realm no longer chosen are dropped, and nothing is remembered or checked for it', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			await p.on('list_characters', defer);
			await p.page.selectOption('#realm', 'us-1');
			await p.waitForCall('list_characters', 2);
			await p.page.selectOption('#realm', 'eu-1');
			await p.waitForCall('list_characters', 3);
			await p.on('check_update', ok(updateInfo));
			// The later pick (eu-1) answers first, then the earlier one (us-1).
			await p.settleNewest('list_characters', ok(characters));
			await p.idle();
			await p.settle('list_characters', ok([{ id: 21, realm: 3, name: 'UsOnly', created_unix: 0 }]));
			await p.idle();
			assert.equal(await p.page.inputValue('#realm'), 'eu-1');
			assert.deepEqual(await optionTexts(p, '#character'), ['Bo', 'Cy']);
			const sent = (await since(p, before)).filter((c) => c.cmd !== 'list_characters');
			assert.deepEqual(
				sent.map((c) => [c.cmd, c.cmd === 'save_settings' ? c.args.config.last_realm : c.args.realm]),
				[
					['save_settings', 'eu-1'],
					['check_update', 'eu-1'],
				],
			);
		}));

	test('an earlier realm\'s character list that answers last does not replace the current one', () =>
		withPage(start({ list_characters: defer }), async (p) => {
			// eu-1's list (from the sign-in) is held back while the player picks us-1.
			await p.waitForCall('list_characters');
			await p.on('list_realms', ok(realmsInfo()));
			await p.idle();
			assert.equal(await p.page.locator('#realm').count(), 1);
			await p.page.selectOption('#realm', 'us-1');
			await p.waitForCall('list_characters', 2);
			await p.settle('list_characters', ok(characters)); // eu-1's, late: dropped
			await p.idle();
			assert.deepEqual(await optionTexts(p, '#character'), ['No characters on this realm']);
			await p.on('check_update', ok(updateInfo));
			await p.settle('list_characters', ok([{ id: 21, realm: 3, name: 'UsOnly', created_unix: 0 }]));
			await p.idle();
			assert.equal(await p.page.inputValue('#realm'), 'us-1');
			assert.deepEqual(await optionTexts(p, '#character'), ['UsOnly']);
			assert.equal(await shown(p, '#character'), 'UsOnly');
			// Play launches the character of the realm shown.
			await p.on('launch_game', ok('game-2.log'));
			await p.page.click(PLAY);
			await p.idle();
			assert.deepEqual((await p.calls()).find((c) => c.cmd === 'launch_game').args, { realm: 'us-1', character: 21 });
		}));

	test('overlapping status answers: the later request wins, not the later arrival', () =>
		withPage(start(), async (p) => {
			await p.idle();
			await p.on('status', defer);
			await p.emit('game://exited', { code: 0, log: 'game-1.log', secs: 3 });
			await p.waitForCall('status', 2);
			await p.emit('update://progress', { state: 'failed', error: 'network: reset' });
			await p.waitForCall('status', 3);
			// The later request answers first; the earlier one's answer (the game
			// still running) arrives last and is dropped.
			await p.settleNewest('status', ok(status('signed_in')));
			await p.idle();
			await p.settle('status', ok(status('signed_in', { game_running: true })));
			await p.idle();
			assert.equal(await p.text(PLAY), 'Play');
			assert.ok(!(await disabled(p, PLAY)));
		}));

	test('an update check for a realm no longer chosen is dropped, its failure too', () =>
		withPage(start({ check_update: defer }), async (p) => {
			await p.waitForCall('check_update');
			// A new sign-in check (the account server changed) lists the realms
			// again, and the shell now chooses us-1.
			await p.on('status', ok(status('checking')));
			await p.on('list_realms', ok(realmsInfo('us-1')));
			await p.emit('profile://updated');
			await p.waitForCall('check_update', 2);
			await p.on('status', ok(status('signed_in')));
			await p.settle('check_update', ok({ ...updateInfo, target: 'b77' })); // eu-1's
			await p.idle();
			assert.equal(await p.page.locator(`${BUILD} p.dim`).count(), 0);
			await p.settle('check_update', ok(updateInfo)); // us-1's
			await p.idle();
			assert.equal(await p.text(`${BUILD} p.dim`), `3 files, 1 kB to download in 1 request${DOT}5 kB reused from this install`);

			// The same with the newer answer first and a failure last.
			await p.page.click(button(BUILD, 'Check'));
			await p.waitForCall('check_update', 3);
			await p.on('status', ok(status('checking')));
			await p.on('list_realms', ok(realmsInfo('eu-1')));
			await p.emit('profile://updated');
			await p.waitForCall('check_update', 4);
			await p.settleNewest('check_update', ok({ ...updateInfo, target: 'b42', reuse_bytes: 0 })); // eu-1's
			await p.idle();
			await p.settle('check_update', err('network: us-1 check failed')); // us-1's
			await p.idle();
			assert.equal(await p.page.inputValue('#realm'), 'eu-1');
			assert.equal(await p.text(`${BUILD} p.dim`), 'Up to date.');
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
		}));
});

describe('native texts are shown as text', () => {
	test('names, builds, errors and the session log with markup stay literal', () => {
		const mark = (s) => `<img src=x onerror="window.__hit=1">${s}<b>!</b>`;
		const named = ok({ ...status('signed_in'), auth: { state: 'signed_in', username: mark('ann') } });
		return withPage(
			start({
				check_auth: named,
				status: named,
				list_realms: ok({ selected: 'eu-1', realms: [realm('eu-1', { name: mark('Aster'), geo: mark('eu') })] }),
				list_characters: ok([{ id: 11, realm: 4, name: mark('Bo'), created_unix: 0 }]),
				check_update: ok({ ...updateInfo, target: mark('b43') }),
			}),
			async (p) => {
				await p.idle();
				await p.emit('update://progress', { state: 'failed', error: mark('boom') });
				await p.idle();
				assert.equal(await p.text(`${ACCOUNT} .row.spread b`), mark('ann'));
				assert.equal(await shown(p, '#character'), mark('Bo'));
				assert.equal(await p.text(`${PROGRESS} > p.error-text`), mark('boom'));
				assert.ok((await shown(p, '#realm')).startsWith(`${mark('Aster')} — ${mark('eu')}`));
				assert.equal(await p.page.locator(`${PANEL} img`).count(), 0);
				assert.equal(await p.page.evaluate(() => window.__hit), undefined);
			},
		);
	});
});

describe('more edge cases of the tab', () => {
	test('"Log out" stays available while the game runs; the game keeps running and the tab falls back to the form', () =>
		withPage(
			start({
				check_auth: ok(status('signed_in', { game_running: true })),
				status: ok(status('signed_in', { game_running: true })),
			}),
			async (p) => {
				await p.idle();
				assert.equal(await p.text(PLAY), 'Running…');
				assert.ok(!(await disabled(p, button(ACCOUNT, 'Log out'))));
				await p.on('logout', ok(status('signed_out', { game_running: true })));
				await p.on('status', ok(status('signed_out', { game_running: true })));
				await p.page.click(button(ACCOUNT, 'Log out'));
				await p.idle();
				assert.deepEqual(invoked(await p.log()).slice(-2), ['logout', 'status']);
				assert.deepEqual(await p.texts(`${ACCOUNT} label`), ['User name or e-mail', 'Password']);
				assert.equal(await p.page.locator(REALM).count(), 0);
				assert.equal((await p.texts('.status-bar > .status-bar-field'))[2], 'Game running');
			},
		));

	test('another tab and back resets a half-typed register form to sign-in mode with empty inputs', () =>
		withPage(signedOut(), async (p) => {
			await p.idle();
			await p.page.click(button(ACCOUNT, 'Create an account'));
			await p.page.fill('#email', 'ann@example.org');
			await p.page.fill('#ident', 'ann');
			await p.page.fill('#pw', 'half');
			await p.page.click('a[href="#credits"]');
			await p.page.click('a[href="#play"]');
			assert.deepEqual(await p.texts(`${ACCOUNT} label`), ['User name or e-mail', 'Password']);
			assert.equal(await p.page.locator('#email').count(), 0);
			assert.equal(await p.page.inputValue('#ident'), '');
			assert.equal(await p.page.inputValue('#pw'), '');
		}));

	test('picking a character or a realm sends the whole working copy, unsaved Settings edits included', () =>
		withPage(start({ save_settings: ok(status('signed_in')) }), async (p) => {
			await p.idle();
			await p.page.click('a[href="#settings"]');
			await p.page.fill('#cdn', 'https://unsaved.example');
			await p.page.click('a[href="#play"]');
			await p.page.selectOption('#character', '12');
			await p.idle();
			await p.page.selectOption('#realm', 'us-1');
			await p.idle();
			const saved = (await p.calls()).filter((c) => c.cmd === 'save_settings').map((c) => c.args.config);
			assert.deepEqual(saved, [
				config({ cdn_base: 'https://unsaved.example', last_realm: 'eu-1', last_character: 12 }),
				config({ cdn_base: 'https://unsaved.example', last_realm: 'us-1', last_character: 11 }),
			]);
		}));

	test('a first status that already says signed in shows no realms and no error until a finished update lists them', () =>
		withPage({ on: { status: ok(status('signed_in')), list_realms: ok(realmsInfo()) } }, async (p) => {
			await p.idle();
			assert.equal(await p.text(`${REALM} > p.dim`), 'No realms are open right now.');
			assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
			await p.emit('update://progress', { state: 'up_to_date', build: 'b42' });
			await p.idle();
			assert.deepEqual(invoked(await p.log()), ['status', 'status', 'list_realms']);
			assert.deepEqual(await optionTexts(p, '#realm'), [`EU-1 — eu ${NBSP}· up to date`, `US-1 — eu ${NBSP}· up to date`]);
			// A reload replaces the list only: the shell's choice is not taken.
			assert.equal(await shown(p, '#realm'), null);
			assert.deepEqual(await optionTexts(p, '#character'), ['No characters on this realm']);
		}));

	test('a failing update check while the realms load leaves realms and characters loaded, its text on the error line', () =>
		withPage(start({ check_update: err('network: content server unreachable') }), async (p) => {
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'network: content server unreachable');
			assert.equal(await p.page.inputValue('#realm'), 'eu-1');
			assert.deepEqual(await optionTexts(p, '#character'), ['Bo', 'Cy']);
			assert.equal(await shown(p, '#character'), 'Bo');
			assert.equal(await p.page.locator(`${BUILD} p.dim`).count(), 0);
		}));
});

describe('the frame\'s saves and snapshots that arrive late', () => {
	// On the Settings tab the default button of the action row is its Save.
	const SAVE = `${PANEL} .actions button.default`;
	const FIELDS = '.status-bar > .status-bar-field';

	for (const [outcome, late] of [
		['failure', err('io: Read-only file system')],
		['success', ok(status('signed_in', { installed_build: 'b41' }))],
	]) {
		test(`a save overtaken by a later save: its late ${outcome} is dropped`, () =>
			withPage(start({ save_settings: defer }), async (p) => {
				await p.idle();
				await p.page.click('a[href="#settings"]');
				await p.page.click(SAVE);
				await p.waitForCall('save_settings');
				// A sign-in check that ends in a busy update check clears `busy` while
				// the first save still waits, so Save can be pressed again.
				await p.on('status', ok(status('checking')));
				await p.emit('profile://updated');
				await p.waitForCall('check_update', 2);
				await p.idle();
				assert.ok(!(await disabled(p, SAVE)));
				await p.on('status', ok(status('signed_in')));
				await p.on('save_settings', ok(status('signed_in')));
				await p.page.click(SAVE);
				await p.idle();
				assert.equal(await p.pending('save_settings'), 1);
				await p.settle('save_settings', late);
				await p.idle();
				assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
				assert.equal((await p.texts(FIELDS))[1], 'Build b42');
			}));
	}

	test('a status asked before a save does not put the saved fields back when it answers after it', () =>
		withPage(start({ save_settings: ok(status('signed_in', { config: config({ api_url: 'https://new.example' }) })) }), async (p) => {
			await p.idle();
			await p.page.click('a[href="#settings"]');
			await p.on('status', defer);
			await p.emit('profile://updated');
			await p.waitForCall('status', 2);
			await p.page.fill('#api', 'https://new.example');
			await p.page.click(SAVE);
			await p.waitForCall('list_realms', 2);
			await p.idle();
			await p.settle('status', ok(status('signed_in'))); // the configuration before the save
			await p.idle();
			assert.equal(await p.page.inputValue('#api'), 'https://new.example');
			// What is remembered next carries the saved server, not the old one.
			await p.page.click('a[href="#play"]');
			await p.page.selectOption('#character', '12');
			await p.idle();
			assert.equal((await p.calls()).at(-1).args.config.api_url, 'https://new.example');
		}));

	test('a "checking" status still gets its sign-in check when an older status answers after it', () =>
		withPage(start(), async (p) => {
			await p.idle();
			const before = (await p.calls()).length;
			await p.on('status', defer);
			await p.emit('profile://updated'); // re-reads the status and checks the sign-in
			await p.emit('update://progress', { state: 'failed', error: 'network: reset' }); // re-reads it only
			await p.waitForCall('status', 3);
			await p.settleNewest('status', ok(status('checking')));
			await p.idle();
			await p.settle('status', ok(status('checking'))); // older: dropped
			await p.idle();
			assert.deepEqual((await since(p, before)).map((c) => c.cmd), [
				'status',
				'status',
				'check_auth',
				'list_realms',
				'list_characters',
				'check_update',
			]);
			assert.equal(await p.text(`${ACCOUNT} .row.spread > span`), 'Signed in as ann');
		}));
});
