// The Settings tab against the mock host: the form, its two-way editing of the
// working copy, saving and a failed save.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage } from './harness.js';
import { config, defer, err, ok, signedInStart, status } from './fixtures.js';

const PANEL = '.window[role=tabpanel]';
const ERROR_LINE = `${PANEL} > p.error-text:first-child`;
const SAVE = `${PANEL} .actions button.default`;

const stored = config({
	api_url: 'https://api.example',
	cdn_base: 'https://cdn.example',
	install_dir: '/home/ann/Orvik',
	gateway_override: '10.0.0.1:7000',
	last_realm: 'eu-1',
	last_character: 12,
	discord_rich_presence: true,
	discord_app_id: '1234',
	profiles: [{ name: 'Main', vars: { fov: '90' }, leftovers: ['echo hi'] }],
	active_profile: 'Main',
});
const signedOut = (over = {}) => ({ on: { status: ok(status('signed_out', { config: stored })), ...over } });

async function withSettings(script, fn) {
	const p = await openPage(script);
	try {
		await p.idle();
		await p.page.click('a[href="#settings"]');
		await fn(p);
	} finally {
		await p.close();
	}
}

const saves = async (p) => (await p.calls()).filter((c) => c.cmd === 'save_settings').map((c) => c.args.config);
const values = (p) =>
	p.page.$$eval(`${PANEL} input`, (inputs) => inputs.map((i) => `${i.id}=${i.type === 'checkbox' ? i.checked : i.value}`));

describe('Settings tab', () => {
	test('shows the five settings of the working copy under their legends and labels', () =>
		withSettings(signedOut(), async (p) => {
			assert.deepEqual(await p.texts(`${PANEL} legend`), ['Servers', 'Files', 'Discord']);
			assert.deepEqual(await values(p), [
				'api=https://api.example',
				'cdn=https://cdn.example',
				'dir=/home/ann/Orvik',
				'drp=true',
				'drpid=1234',
			]);
			const labels = await p.page.$$eval(`${PANEL} label`, (ls) => ls.map((l) => `${l.htmlFor}:${l.textContent.trim()}`));
			assert.deepEqual(labels, [
				'api:Account server',
				'cdn:Content server',
				'dir:Install folder',
				"drp:Show what I'm playing on Discord",
				'drpid:Application ID',
			]);
			const spell = await p.page.$$eval(`${PANEL} input[type=text]`, (is) => is.map((i) => [i.spellcheck, i.placeholder]));
			assert.deepEqual(spell, [[false, ''], [false, ''], [false, ''], [false, '']]);
			const notes = await p.texts(`${PANEL} fieldset p.dim`);
			assert.equal(
				notes[0],
				'The game, its content pack and its logs all live here. Changing this points the launcher at a different install; it does not move the one you have.',
			);
			assert.equal(
				notes[1],
				"Your profile shows Orvik — “In the launcher” or “In game” — for as long as this window is open. It talks to the Discord app on this machine and nothing else; if Discord isn't running, nothing happens.",
			);
			assert.equal(await p.text(`${PANEL} fieldset p.dim b`), 'Orvik');
		}));

	test('Save sends the whole working copy as typed, hidden keys untouched', () =>
		withSettings(signedOut({ save_settings: ok(status('signed_out')) }), async (p) => {
			await p.page.fill('#api', ' http://127.0.0.1:8080/ ');
			await p.page.fill('#dir', '');
			// Unticking disables the id field and keeps its text.
			await p.page.click('label[for=drp]');
			assert.equal(await p.page.isDisabled('#drpid'), true);
			assert.equal(await p.page.inputValue('#drpid'), '1234');
			await p.page.click(SAVE);
			await p.idle();
			assert.deepEqual(await saves(p), [
				{ ...stored, api_url: ' http://127.0.0.1:8080/ ', install_dir: '', discord_rich_presence: false },
			]);
		}));

	test('unsaved edits survive a tab switch and are dropped when the status is read again', () =>
		withSettings(signedOut(), async (p) => {
			await p.page.fill('#cdn', 'https://other.example');
			await p.page.click('a[href="#game"]');
			await p.page.click('a[href="#settings"]');
			assert.equal(await p.page.inputValue('#cdn'), 'https://other.example');
			await p.emit('profile://updated');
			await p.idle();
			assert.equal(await p.page.inputValue('#cdn'), 'https://cdn.example');
		}));

	test('Save is disabled while a busy command runs; the inputs stay editable', () =>
		withSettings(signedOut({ save_settings: defer }), async (p) => {
			await p.page.click(SAVE);
			await p.waitForCall('save_settings');
			assert.equal(await p.page.isDisabled(SAVE), true);
			await p.page.fill('#api', 'https://later.example');
			await p.settle('save_settings', ok(status('signed_out')));
			await p.idle();
			assert.equal(await p.page.isEnabled(SAVE), true);
			assert.equal((await saves(p))[0].api_url, 'https://api.example');
		}));

	test('a failed save shows its text, keeps the edits and can be sent again', () =>
		withSettings(
			signedOut({ save_settings: err('io: Read-only file system') }),
			async (p) => {
				await p.page.fill('#api', 'https://new.example');
				await p.page.click(SAVE);
				await p.idle();
				assert.equal(await p.text(ERROR_LINE), 'io: Read-only file system');
				assert.equal(await p.page.inputValue('#api'), 'https://new.example');
				assert.equal(await p.page.isEnabled(SAVE), true);
				// The status was not replaced: no re-check, no realm listing.
				assert.deepEqual(
					(await p.calls()).map((c) => c.cmd),
					['status', 'save_settings'],
				);
				await p.on('save_settings', ok(status('signed_out')));
				await p.page.click(SAVE);
				await p.idle();
				assert.equal(await p.page.locator(ERROR_LINE).count(), 0);
				assert.deepEqual((await saves(p)).map((c) => c.api_url), ['https://new.example', 'https://new.example']);
			},
		));

	test('saving a new account server while signed in checks the sign-in against it', () =>
		withSettings(
			signedInStart({
				status: ok(status('checking', { config: stored })),
				save_settings: ok(status('checking', { config: { ...stored, api_url: 'https://new.example' } })),
			}),
			async (p) => {
				await p.idle();
				const before = (await p.calls()).length;
				await p.page.fill('#api', 'https://new.example');
				await p.page.click(SAVE);
				await p.idle();
				assert.deepEqual(
					(await p.calls()).slice(before).map((c) => c.cmd),
					// The answer says "checking", so the realms wait for the check.
					['save_settings', 'check_auth', 'list_realms', 'list_characters', 'check_update'],
				);
			},
		));
});

describe('Settings tab: what disables Save', () => {
	test('Save stays enabled while the game runs and while an update downloads', () =>
		withSettings(
			{ on: { status: ok(status('signed_out', { config: stored, game_running: true, updating: true })), save_settings: ok(status('signed_out', { config: stored })) } },
			async (p) => {
				await p.idle();
				await p.emit('update://progress', {
					state: 'downloading',
					done_bytes: 10,
					total_bytes: 100,
					bytes_per_sec: 5,
					eta_secs: 18,
					ranges_done: 1,
					ranges_total: 4,
				});
				await p.idle();
				assert.equal(await p.page.isEnabled(SAVE), true);
				await p.page.click(SAVE);
				await p.idle();
				assert.deepEqual(await saves(p), [stored]);
			},
		));
});
