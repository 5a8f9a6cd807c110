// The Game tab against the mock host serving the registry the program carries:
// profiles, the override editor with its checks, key capture and conflicts,
// the name field's suggestions, saving and importing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage } from './harness.js';
import { config, defer, err, ok, registryDoc, status } from './fixtures.js';

const PANEL = '.window[role=tabpanel]';
const ERROR_LINE = `${PANEL} > p.error-text:first-child`;
// The tab's own message line, under its profile bar.
const MESSAGE = `${PANEL} > .row.spread + p.error-text`;
const ROWS = '.settings .orow';
const NOTES = '.settings .note';
const SUMMARY = `${PANEL} > p.dim`;
const button = (p, name) => p.page.getByRole('button', { name, exact: true });
const row = (p, i) => p.page.locator(ROWS).nth(i);
const nameField = (p, i) => row(p, i).locator('.keyfield input');
const valueField = (p, i) => row(p, i).locator('input.oval');
/** The note under row i, "" when it has none. */
const noteOf = (p, i) =>
	row(p, i).evaluate((el) => (el.nextElementSibling?.matches('p.note') ? el.nextElementSibling.textContent : ''));

const profile = (name, vars = {}, extra = {}) => ({ name, vars, leftovers: [], ...extra });
const withProfiles = (profiles, active = profiles[0]?.name ?? '', over = {}) =>
	status('signed_out', { config: config({ profiles, active_profile: active }), ...over });

/** Opens the page on the Game tab with the registry answered and the given status. */
async function openGame(st, more = {}) {
	const p = await openPage({ on: { status: ok(st), cvars: ok(registryDoc), ...more } });
	await p.page.getByRole('link', { name: 'Game', exact: true }).click();
	await p.idle();
	return p;
}

async function withGame(st, more, fn) {
	const p = await openGame(st, more);
	try {
		await fn(p);
	} finally {
		await p.close();
	}
}

const lastSaved = async (p) => (await p.calls()).filter((c) => c.cmd === 'save_settings').at(-1)?.args.config;

describe('Game tab: profiles', () => {
	test('first opening with no profiles: Default, active, nothing overridden, Save disabled', () =>
		withGame(withProfiles([]), {}, async (p) => {
			assert.deepEqual(await p.texts('#prof option'), ['Default']);
			assert.equal(await p.page.locator('#prof').inputValue(), 'Default');
			assert.match(await p.text(SUMMARY), /^Everything is at the value the game ships with\. Only those are stored/);
			assert.equal(await button(p, 'Save').isDisabled(), true);
			assert.equal(await button(p, 'Delete').isDisabled(), true);
			assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'cvars'), [{ cmd: 'cvars', args: {} }]);
		}));

	test('New twice, Duplicate twice, Rename with blanks, Delete in the middle', () =>
		withGame(withProfiles([profile('Default', { fog_scale: '2' })]), { save_settings: ok(status('signed_out')) }, async (p) => {
			await button(p, 'New').click();
			await button(p, 'New').click();
			assert.deepEqual(await p.texts('#prof option'), ['Default', 'New profile', 'New profile 2']);
			assert.equal(await p.page.locator('#prof').inputValue(), 'New profile 2');
			await p.page.locator('#prof').selectOption('Default');
			await button(p, 'Duplicate').click();
			await p.page.locator('#prof').selectOption('Default');
			await button(p, 'Duplicate').click();
			assert.deepEqual(await p.texts('#prof option'), ['Default', 'New profile', 'New profile 2', 'Default copy', 'Default copy 2']);
			// The copy carries the overrides but is a profile of its own.
			assert.equal(await valueField(p, 0).inputValue(), '2');
			await valueField(p, 0).fill('3');

			p.page.once('dialog', (d) => d.accept('  Fast  '));
			await button(p, 'Rename').click();
			p.page.once('dialog', (d) => d.accept('Default'));
			await p.page.locator('#prof').selectOption('New profile');
			await button(p, 'Rename').click();
			assert.equal(await p.text(MESSAGE), 'There is already a profile called “Default”.');
			p.page.once('dialog', (d) => d.dismiss());
			await button(p, 'Rename').click();
			assert.equal(await p.text(MESSAGE), 'There is already a profile called “Default”.');

			p.page.once('dialog', (d) => {
				assert.equal(d.message(), 'Delete “New profile”?');
				d.accept();
			});
			await button(p, 'Delete').click();
			assert.deepEqual(await p.texts('#prof option'), ['Default', 'New profile 2', 'Default copy', 'Fast']);
			assert.equal(await p.page.locator('#prof').inputValue(), 'Default');

			await button(p, 'Save').click();
			await p.idle();
			const saved = await lastSaved(p);
			assert.equal(saved.active_profile, 'Default');
			assert.deepEqual(
				saved.profiles.map((q) => [q.name, q.vars]),
				[
					['Default', { fog_scale: '2' }],
					['New profile 2', {}],
					['Default copy', { fog_scale: '2' }],
					['Fast', { fog_scale: '3' }],
				],
			);
		}));

	test('an active profile that names none: no selection, the first profile shown; choosing it writes its name', () =>
		withGame(withProfiles([profile('A', { fog_scale: '2' }), profile('B')], ''), {}, async (p) => {
			assert.equal(await p.page.locator('#prof').evaluate((s) => s.selectedIndex), -1);
			assert.equal(await nameField(p, 0).inputValue(), 'fog_scale');
			await p.page.locator('#prof').selectOption('B');
			await p.page.locator('#prof').selectOption('A');
			assert.equal(await button(p, 'Save').isDisabled(), false);
		}));

	test('while the game runs every control is disabled and the notice names the active profile', () =>
		withGame(withProfiles([profile('Main', { 'bind.jump': 'Space' })], 'Main', { game_running: true }), {}, async (p) => {
			for (const name of ['New', 'Duplicate', 'Rename', 'Delete', 'Import from install', 'Save', 'Add override', '✕', '+ key'])
				assert.equal(await button(p, name).isDisabled(), true, name);
			assert.equal(await p.page.locator('#prof').isDisabled(), true);
			assert.equal(await nameField(p, 0).isDisabled(), true);
			assert.equal(await valueField(p, 0).isDisabled(), true);
			const notice = p.page.locator(`${PANEL} > p.dim`).first();
			assert.equal(
				(await notice.textContent()).replace(/\s+/g, ' ').trim(),
				'The game is running and owns its settings file. Anything you change in it is read back into Main when it exits.',
			);
			assert.equal(await notice.locator('b').textContent(), 'Main');
		}));
});

describe('Game tab: override editor', () => {
	const main = profile('Main', { art_mode: '3', 'bind.jump': 'KeyJ', time_of_day: '25', vsync: 'false' }, {
		leftovers: ['bloom 1'],
	});

	test('rows with their notes, placeholders and choices; edit, add by suggestion and save', () =>
		withGame(withProfiles([main]), { save_settings: ok(status('signed_out')) }, async (p) => {
			assert.deepEqual(
				await p.page.locator(`${ROWS} .keyfield input`).evaluateAll((els) => els.map((e) => e.value)),
				['art_mode', 'bind.jump', 'time_of_day', 'vsync'],
			);
			assert.deepEqual(await p.texts(NOTES), [
				'above 2 — the game clamps it',
				'above 24 — the game wraps it',
				'The game applies this and does not read it back.',
			]);
			assert.match(await p.text(SUMMARY), /^4 settings differ from the shipped values\./);
			assert.equal(await valueField(p, 0).getAttribute('placeholder'), '0');
			assert.equal(await valueField(p, 3).getAttribute('list'), `opt-3`);
			assert.deepEqual(await p.page.locator('#opt-3 option').evaluateAll((els) => els.map((e) => e.value)), ['true', 'false']);
			assert.equal(await valueField(p, 1).getAttribute('list'), null);
			assert.equal(await button(p, 'Save').isDisabled(), true);

			// Back to the shipped value: grey, out of "vars", still on screen.
			await valueField(p, 0).fill(' 0 ');
			assert.match(await row(p, 0).getAttribute('class'), /unstored/);
			assert.match(await p.text(SUMMARY), /^3 settings differ from the shipped values\./);
			await valueField(p, 2).fill('6');
			assert.equal(await p.page.locator(NOTES).count(), 1);

			await button(p, 'Add override').click();
			const field = nameField(p, 4);
			await field.click();
			await field.pressSequentially('net.drive.sn');
			assert.deepEqual(await p.texts('.keylist li[role=option] .mono:first-child'), ['net.drive.snap_m']);
			await field.press('Enter');
			assert.equal(await field.inputValue(), 'net.drive.snap_m');
			assert.equal(await valueField(p, 4).getAttribute('placeholder'), '0.1…64');
			assert.equal(await noteOf(p, 4), '');
			await valueField(p, 4).fill('100');
			assert.equal(await noteOf(p, 4), 'above 64 — the game clamps it');
			assert.match(await p.text(SUMMARY), /^4 settings differ/);

			await button(p, 'Save').click();
			await p.idle();
			assert.deepEqual((await lastSaved(p)).profiles[0].vars, {
				'bind.jump': 'KeyJ',
				time_of_day: '6',
				vsync: 'false',
				'net.drive.snap_m': '100',
			});
			assert.equal(await button(p, 'Save').isDisabled(), true);
			// Saving keeps the rows as they are, the unstored one included.
			assert.equal(await p.page.locator(ROWS).count(), 5);
		}));

	test('a failed save keeps the tab dirty, Save enabled, and shows the shell text as text', () =>
		withGame(withProfiles([main]), { save_settings: err('io: <b>disk</b> full') }, async (p) => {
			await valueField(p, 0).fill('1');
			await button(p, 'Save').click();
			await p.idle();
			assert.equal(await p.text(ERROR_LINE), 'io: <b>disk</b> full');
			assert.equal(await p.page.locator(`${ERROR_LINE} b`).count(), 0);
			assert.equal(await button(p, 'Save').isDisabled(), false);
		}));

	test('key capture writes the code name; Escape, Space, mouse buttons; the spacing is tidied', () =>
		withGame(withProfiles([profile('Main', { 'bind.jump': 'none', 'bind.sprint': 'KeyQ   space' })]), {}, async (p) => {
			const key = (i) => row(p, i).locator('button.bindbtn');
			assert.equal(await key(0).getAttribute('title'), 'Add a key to this action');
			await key(0).click();
			assert.equal(await key(0).textContent(), 'press a key…');
			await p.page.keyboard.press('Space');
			assert.equal(await valueField(p, 0).inputValue(), 'Space');
			assert.equal(await key(0).textContent(), '+ key');

			await key(0).click();
			await p.page.keyboard.press('Escape');
			assert.equal(await key(0).textContent(), '+ key');
			assert.equal(await valueField(p, 0).inputValue(), 'Space');

			await key(0).click();
			await p.page.keyboard.press('Tab');
			assert.equal(await valueField(p, 0).inputValue(), 'Space Tab');

			await key(0).click();
			await key(0).click({ button: 'middle' });
			await key(0).click();
			await key(0).click({ button: 'right' });
			assert.equal(await valueField(p, 0).inputValue(), 'Space Tab Mouse3 Mouse2');
			assert.equal(await key(0).textContent(), '+ key');

			// A key that has no place in the registry is added and named in the note.
			await key(1).click();
			await p.page.keyboard.press('F1');
			assert.equal(await valueField(p, 1).inputValue(), 'KeyQ space F1');
			assert.equal(await noteOf(p, 1), 'F1 — not something this accepts');
			// Already there in another case: nothing added, the spacing tidied.
			await valueField(p, 1).fill('KeyQ   space');
			await key(1).click();
			await p.page.keyboard.press('Space');
			assert.equal(await valueField(p, 1).inputValue(), 'KeyQ space');

			// Moving a capture to another row; keys typed elsewhere are not captured.
			await key(0).click();
			await key(1).click();
			assert.deepEqual(await p.texts('button.bindbtn'), ['+ key', 'press a key…']);
			await nameField(p, 0).click();
			await p.page.keyboard.type('x');
			assert.equal(await nameField(p, 0).inputValue(), 'bind.jumpx');
			assert.equal(await valueField(p, 1).inputValue(), 'KeyQ space');
		}));

	test('conflicts: shared keys are shown, ignoring letter case, and clear when changed', () =>
		withGame(withProfiles([profile('Main', { 'bind.jump': 'Space', 'bind.sprint': 'space KeyQ', 'bind.aim': 'none' })]), {}, async (p) => {
			const conflicted = () => p.page.locator(`${ROWS} input.oval`).evaluateAll((els) => els.map((e) => e.classList.contains('conflict')));
			// vars arrive in the order sent: bind.jump, bind.sprint, bind.aim
			assert.deepEqual(await conflicted(), [true, true, false]);
			await valueField(p, 0).fill('KeyJ');
			assert.deepEqual(await conflicted(), [false, false, false]);
			await valueField(p, 2).fill('KeyQ');
			assert.deepEqual(await conflicted(), [false, true, true]);
			await valueField(p, 2).fill('none');
			await valueField(p, 0).fill('KeyJ KeyJ');
			assert.deepEqual(await conflicted(), [true, false, false]);
		}));

	test('the unreadable note, the unknown-name note, removing a row and the leftovers', () =>
		withGame(withProfiles([main]), {}, async (p) => {
			await button(p, 'Add override').click();
			await nameField(p, 4).fill('not_a_var');
			assert.equal(
				(await p.texts(NOTES)).at(-1),
				'Not a variable this launcher knows about. It is written to the file either way.',
			);
			await row(p, 3).getByRole('button', { name: '✕' }).click();
			assert.equal(await p.page.locator(ROWS).count(), 4);
			assert.equal(await p.texts(NOTES).then((t) => t.includes('The game applies this and does not read it back.')), false);
			assert.equal(await button(p, 'Save').isDisabled(), false);

			const details = p.page.locator('.settings details');
			assert.equal(await p.text('.settings details summary'), '1 line from a build this launcher does not know about');
			assert.equal(await details.locator('.mono.dim').isVisible(), false);
			await p.page.locator('.settings details summary').click();
			assert.equal(await details.locator('.mono.dim').textContent(), 'bloom 1');
		}));
});

describe('Game tab: variable name field', () => {
	test('focus lists the registry from its start; typing filters; keys move and pick', () =>
		withGame(withProfiles([profile('Main')]), {}, async (p) => {
			await button(p, 'Add override').click();
			const field = nameField(p, 0);
			await field.focus();
			const names = await p.texts('.keylist li[role=option] .mono:first-child');
			assert.equal(names.length, 12);
			assert.deepEqual(names.slice(0, 4), ['adaptive_structure_lod', 'aerial_strength', 'art_mode', 'attachments.ak47.extmag']);
			assert.equal(await p.text('.keylist li.dim'), '… 575 more');
			const first = p.page.locator('.keylist li[role=option]').first();
			assert.equal(await first.getAttribute('aria-selected'), 'true');
			assert.equal(await first.locator('.badge').textContent(), 'bool');
			assert.equal(await first.locator('.help').textContent(), 'pull the LOD bands in under closed canopy');

			await field.pressSequentially('lod');
			assert.deepEqual((await p.texts('.keylist li[role=option] .mono:first-child')).slice(0, 4), [
				'lod',
				'lod_half',
				'lod_band',
				'adaptive_structure_lod',
			]);
			assert.equal(await p.page.locator('.keylist li.dim').count(), 0);
			await field.press('ArrowUp');
			assert.equal(await p.text('.keylist li.on .mono:first-child'), 'structure_lod_m.4');
			await field.press('ArrowDown');
			await field.press('ArrowDown');
			assert.equal(await p.text('.keylist li.on .mono:first-child'), 'lod_half');
			await field.press('Tab');
			assert.equal(await field.inputValue(), 'lod_half');
			assert.equal(await field.evaluate((e) => e === document.activeElement), true);
			assert.equal(await p.page.locator('.keylist').count(), 0);
			assert.equal(await noteOf(p, 0), 'The game applies this and does not read it back.');
			// With the list closed, Tab moves the focus on.
			await field.press('Tab');
			assert.equal(await field.evaluate((e) => e === document.activeElement), false);
		}));

	test('no match hides the list and keys act as usual; Escape closes; the mouse picks', () =>
		withGame(withProfiles([profile('Main')]), {}, async (p) => {
			await button(p, 'Add override').click();
			const field = nameField(p, 0);
			await field.click();
			await field.pressSequentially('zzz');
			assert.equal(await p.page.locator('.keylist').count(), 0);
			await field.fill('');
			await field.pressSequentially('day');
			assert.deepEqual(await p.texts('.keylist li[role=option] .mono:first-child'), ['time_of_day']);
			await field.press('Escape');
			assert.equal(await p.page.locator('.keylist').count(), 0);
			await field.press('Backspace');
			assert.equal(await p.page.locator('.keylist').count(), 1);
			await p.page.locator('.keylist li[role=option]', { hasText: 'time_of_day' }).dispatchEvent('mousedown');
			assert.equal(await field.inputValue(), 'time_of_day');
			assert.equal(await p.page.locator('.keylist').count(), 0);
			assert.equal(await valueField(p, 0).getAttribute('placeholder'), '9.93');
			// The pick is committed: a value now reaches vars and the summary.
			await valueField(p, 0).fill('12');
			assert.match(await p.text(SUMMARY), /^1 setting differs from the shipped values\./);
		}));

	test('the net. rows show no default part in their suggestions', () =>
		withGame(withProfiles([profile('Main')]), {}, async (p) => {
			await button(p, 'Add override').click();
			await nameField(p, 0).click();
			await nameField(p, 0).pressSequentially('net.drive');
			const li = p.page.locator('.keylist li[role=option]');
			assert.equal(await li.count(), 3);
			assert.equal(await li.first().locator('span').count(), 3);
		}));
});

describe('Game tab: registry, import and stale answers', () => {
	test('cvars fails: its text, as text, and "No variable registry."; Default is still made', () =>
		withGame(withProfiles([]), { cvars: err('registry: <i>broken</i>') }, async (p) => {
			assert.equal(await p.text(MESSAGE), 'registry: <i>broken</i>');
			assert.equal(await p.page.locator(`${MESSAGE} i`).count(), 0);
			assert.equal(await p.text(SUMMARY), 'No variable registry.');
			assert.deepEqual(await p.texts('#prof option'), ['Default']);
		}));

	test('Loading settings… while cvars is outstanding', async () => {
		const p = await openGame(withProfiles([profile('Main')]), { cvars: defer });
		try {
			assert.equal(await p.text(SUMMARY), 'Loading settings…');
			assert.equal(await button(p, 'New').isDisabled(), false);
			await p.settle('cvars', ok(registryDoc));
			await p.idle();
			assert.match(await p.text(SUMMARY), /^Everything is at/);
		} finally {
			await p.close();
		}
	});

	test('import replaces the working copy and cleans the tab; a failure keeps everything', () =>
		withGame(
			withProfiles([profile('Main', { fog_scale: '2' })]),
			{ reload_profile_from_install: ok(withProfiles([profile('Main', { 'bind.jump': 'KeyJ', rain: 'true' })])) },
			async (p) => {
				await valueField(p, 0).fill('5');
				assert.equal(await button(p, 'Save').isDisabled(), false);
				await button(p, 'Import from install').click();
				await p.idle();
				assert.deepEqual(
					await p.page.locator(`${ROWS} .keyfield input`).evaluateAll((els) => els.map((e) => e.value)),
					['bind.jump', 'rain'],
				);
				assert.equal(await button(p, 'Save').isDisabled(), true);

				await p.on('reload_profile_from_install', err('io: settings.cfg: invalid UTF-8'));
				await valueField(p, 1).fill('false');
				await button(p, 'Import from install').click();
				await p.idle();
				assert.equal(await p.text(MESSAGE), 'io: settings.cfg: invalid UTF-8');
				assert.equal(await valueField(p, 1).inputValue(), 'false');
				assert.equal(await button(p, 'Save').isDisabled(), false);
			},
		));

	test('an earlier import answering after a later one is dropped, success or failure', () =>
		withGame(withProfiles([profile('Main')]), { reload_profile_from_install: defer }, async (p) => {
			for (const earlier of [ok(withProfiles([profile('Earlier')])), err('io: earlier failure')]) {
				await button(p, 'Import from install').click();
				await button(p, 'Import from install').click();
				await p.settleNewest('reload_profile_from_install', ok(withProfiles([profile('Later', { rain: 'true' })])));
				await p.idle();
				await p.settle('reload_profile_from_install', earlier);
				await p.idle();
				assert.deepEqual(await p.texts('#prof option'), ['Later']);
				assert.equal(await p.page.locator(MESSAGE).count(), 0);
			}
		}));

	test('a save that fails after a later import is dropped: the imported copy stays clean', () =>
		withGame(
			withProfiles([profile('Main', { fog_scale: '2' })]),
			{ save_settings: defer, reload_profile_from_install: ok(withProfiles([profile('Main', { rain: 'true' })])) },
			async (p) => {
				await valueField(p, 0).fill('3');
				await button(p, 'Save').click();
				await button(p, 'Import from install').click();
				await p.idle();
				assert.equal(await button(p, 'Save').isDisabled(), true);
				await p.settle('save_settings', err('io: read-only file system'));
				await p.idle();
				assert.equal(await p.text(ERROR_LINE), 'io: read-only file system');
				assert.equal(await nameField(p, 0).inputValue(), 'rain');
				assert.equal(await button(p, 'Save').isDisabled(), true);
			},
		));
});

describe('Game tab: the working copy outlives the tab', () => {
	test('switching to Logs and back keeps the edits, but Save waits for the next edit', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), { logs_dir: ok('/logs'), list_logs: ok([]) }, async (p) => {
			await valueField(p, 0).fill('3');
			assert.equal(await button(p, 'Save').isDisabled(), false);
			await p.page.getByRole('link', { name: 'Logs', exact: true }).click();
			await p.idle();
			await p.page.getByRole('link', { name: 'Game', exact: true }).click();
			await p.idle();
			assert.equal(await valueField(p, 0).inputValue(), '3');
			assert.match(await p.text(SUMMARY), /^1 setting differs/);
			assert.equal(await button(p, 'Save').isDisabled(), true);
			assert.equal((await p.calls()).filter((c) => c.cmd === 'cvars').length, 2);
			await valueField(p, 0).fill('4');
			assert.equal(await button(p, 'Save').isDisabled(), false);
		}));

	test('the Default made when the registry answers reaches the working copy after the tab was left', async () => {
		const p = await openGame(withProfiles([]), { cvars: defer, save_settings: ok(status('signed_out')) });
		try {
			await p.page.getByRole('link', { name: 'Settings', exact: true }).click();
			await p.settle('cvars', ok(registryDoc));
			await p.idle();
			await p.page.click(`${PANEL} .actions button.default`);
			await p.idle();
			const saved = await lastSaved(p);
			assert.deepEqual([saved.profiles, saved.active_profile], [[{ name: 'Default', vars: {}, binds: {}, leftovers: [] }], 'Default']);
		} finally {
			await p.close();
		}
	});

	test('import when the stored configuration has no profiles: an empty bar and editor; New makes "New profile"', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), { reload_profile_from_install: ok(withProfiles([])) }, async (p) => {
			await button(p, 'Import from install').click();
			await p.idle();
			assert.equal(await p.page.locator('#prof option').count(), 0);
			assert.equal(await p.page.locator('.settings').count(), 0);
			assert.equal(await p.page.locator(SUMMARY).count(), 0);
			for (const name of ['Duplicate', 'Rename', 'Delete', 'Save']) assert.equal(await button(p, name).isDisabled(), true, name);
			await button(p, 'New').click();
			assert.deepEqual(await p.texts('#prof option'), ['New profile']);
			assert.equal(await p.page.locator('#prof').inputValue(), 'New profile');
			assert.match(await p.text(SUMMARY), /^Everything is at the value the game ships with\./);
			assert.equal(await button(p, 'Save').isDisabled(), false);
		}));
});

describe('Game tab: editor edge cases', () => {
	test('a value typed with blanks is stored without them while the field keeps them', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), { save_settings: ok(status('signed_out')) }, async (p) => {
			await valueField(p, 0).fill('  3 ');
			await button(p, 'Save').click();
			await p.idle();
			assert.deepEqual((await lastSaved(p)).profiles[0].vars, { fog_scale: '3' });
			assert.equal(await valueField(p, 0).inputValue(), '  3 ');
			// No leftovers, no section for them.
			assert.equal(await p.page.locator('.settings details').count(), 0);
		}));

	test('two rows of one name: the later value is stored, both rows stay as typed', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), { save_settings: ok(status('signed_out')) }, async (p) => {
			await button(p, 'Add override').click();
			await nameField(p, 1).fill(' fog_scale');
			await valueField(p, 1).fill('5');
			await button(p, 'Save').click();
			await p.idle();
			assert.deepEqual((await lastSaved(p)).profiles[0].vars, { fog_scale: '5' });
			assert.deepEqual([await nameField(p, 1).inputValue(), await valueField(p, 0).inputValue()], [' fog_scale', '2']);
			assert.match(await p.text(SUMMARY), /^1 setting differs/);
		}));

	test('while the game runs the leftovers section still opens', () =>
		withGame(withProfiles([profile('Main', {}, { leftovers: ['bloom 1', 'echo hi'] })], 'Main', { game_running: true }), {}, async (p) => {
			assert.equal(await p.text('.settings details summary'), '2 lines from a build this launcher does not know about');
			await p.page.locator('.settings details summary').click();
			assert.deepEqual(await p.texts('.settings details .mono.dim'), ['bloom 1', 'echo hi']);
			assert.equal(await button(p, 'Add override').isDisabled(), true);
		}));

	test('with the fourth suggestion highlighted, one more letter highlights the first again', () =>
		withGame(withProfiles([profile('Main')]), {}, async (p) => {
			await button(p, 'Add override').click();
			const field = nameField(p, 0);
			await field.click();
			await field.pressSequentially('lod');
			for (let i = 0; i < 3; i++) await field.press('ArrowDown');
			assert.equal(await p.text('.keylist li.on .mono:first-child'), 'adaptive_structure_lod');
			await field.press('_');
			assert.equal(await p.text('.keylist li.on .mono:first-child'), 'lod_half');
			assert.equal(await p.page.locator('.keylist li[role=option]').first().getAttribute('aria-selected'), 'true');
		}));
});

describe('Game tab: capture and rows, more edges', () => {
	test('a back or forward mouse button only ends the capture; choosing another profile ends it too', () =>
		withGame(withProfiles([profile('Main', { 'bind.jump': 'Space' }), profile('Other', { 'bind.fire': 'Mouse1' })], 'Main'), {}, async (p) => {
			const key = (i) => row(p, i).locator('button.bindbtn');
			for (const b of [3, 4]) {
				await key(0).click();
				await key(0).dispatchEvent('mousedown', { button: b });
				assert.equal(await key(0).textContent(), '+ key', `button ${b}`);
			}
			assert.equal(await valueField(p, 0).inputValue(), 'Space');
			await key(0).click();
			await p.page.locator('#prof').selectOption('Other');
			assert.equal(await nameField(p, 0).inputValue(), 'bind.fire');
			assert.equal(await key(0).textContent(), '+ key');
		}));

	test('a rename keeps the rows as typed, empty and unstored ones included', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), {}, async (p) => {
			await button(p, 'Add override').click();
			await button(p, 'Add override').click();
			await nameField(p, 1).fill('vsync');
			p.page.once('dialog', (d) => d.accept('Fast'));
			await button(p, 'Rename').click();
			assert.deepEqual(await p.texts('#prof option'), ['Fast']);
			assert.equal(await p.page.locator('#prof').inputValue(), 'Fast');
			assert.deepEqual(
				await p.page.locator(`${ROWS} .keyfield input`).evaluateAll((els) => els.map((e) => e.value)),
				['fog_scale', 'vsync', ''],
			);
		}));

	test('the list opens upward for a field in the lower half of the window, downward in the upper half', () => {
		const vars = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`mystery_${String(i).padStart(2, '0')}`, '1']));
		return withGame(withProfiles([profile('Main', vars)]), {}, async (p) => {
			// Emptied, a field lists the registry from its start.
			await nameField(p, 0).fill('');
			assert.deepEqual([await p.page.locator('.keylist').count(), await p.page.locator('.keylist.up').count()], [1, 0]);
			await nameField(p, 0).press('Escape');
			const low = await p.page.evaluate(() => {
				const fields = [...document.querySelectorAll('.settings .keyfield input')];
				return fields.findIndex((f) => {
					const r = f.getBoundingClientRect();
					return r.top > window.innerHeight / 2 && r.bottom < window.innerHeight;
				});
			});
			assert.ok(low > 0, 'a field in the lower half is in view');
			await nameField(p, low).fill('');
			assert.equal(await p.page.locator('.keylist.up').count(), 1);
		});
	});
});

describe('Game tab: a failed registry stays failed', () => {
	test('after the message is cleared the area still says "No variable registry.", never "Loading settings…"', () =>
		withGame(withProfiles([profile('Main')]), { cvars: err('registry: broken') }, async (p) => {
			assert.equal(await p.text(MESSAGE), 'registry: broken');
			p.page.once('dialog', (d) => d.accept('Fast'));
			await button(p, 'Rename').click();
			assert.equal(await p.page.locator(MESSAGE).count(), 0);
			assert.equal(await p.text(SUMMARY), 'No variable registry.');
		}));
});

describe('Game tab: unknown names are written', () => {
	test('a row named __proto__ is counted and saved like any unknown name', () =>
		withGame(withProfiles([profile('Main', { fog_scale: '2' })]), { save_settings: ok(status('signed_out')) }, async (p) => {
			await button(p, 'Add override').click();
			await nameField(p, 1).fill('__proto__');
			await valueField(p, 1).fill('x');
			assert.equal(await noteOf(p, 1), 'Not a variable this launcher knows about. It is written to the file either way.');
			assert.match(await p.text(SUMMARY), /^2 settings differ/);
			await button(p, 'Save').click();
			await p.idle();
			// Read as JSON text: an object handed out of the page would lose the key on the way.
			const sent = await p.page.evaluate(() =>
				JSON.stringify(window.__ORVIK_MOCK__.calls.filter((c) => c.cmd === 'save_settings').at(-1).args.config.profiles[0].vars),
			);
			assert.equal(sent, '{"fog_scale":"2","__proto__":"x"}');
		}));
});
