// The Game tab's pure parts: value checks, choices and hints against the
// shipped registry, the name search, the profile rules and the override rows.
import { describe, expect, test } from 'vitest';
import type { Profile } from '$lib/api';
import { NONE, checkValue, rangeHint, valueChoices, type VarRecord } from '$lib/game/registry';
import { SUGGESTION_LIMIT, searchVars } from '$lib/game/search';
import { duplicateProfile, renameVerdict, shownProfile, summaryLead, uniqueName } from '$lib/game/profiles';
import { UNKNOWN_NOTE, WRITE_ONLY_NOTE, conflicts, mouseKey, noteFor, varsFromRows, withKey, type Row } from '$lib/game/overrides';
import { emptyConfig } from '$lib/frame/logic';
import text from '../../../registry/cvars.json?raw';

const registry = (JSON.parse(text) as { vars: VarRecord[] }).vars;
const index = new Map(registry.map((r) => [r.name, r]));
const rec = (name: string) => index.get(name)!;

describe('checkValue', () => {
	test.each<[string, string, string]>([
		// blanks only, any kind: nothing to say
		['vsync', '   ', ''],
		['art_mode', '', ''],
		['bind.forward', ' \t ', ''],
		['foam_tint', '  ', ''],
		// bool: exactly true or false
		['invert_y', 'True', 'the game reads this as true or false'],
		['invert_y', '  true  ', ''],
		['vsync', 'false', ''],
		['vsync', '1', 'the game reads this as true or false'],
		// enum: any case
		['season', 'summer', ''],
		['season', 'Winter', 'one of Spring, Summer, Fall'],
		['scope', 'VARIABLE416', ''],
		// int: whole decimal numbers only
		['art_mode', '1', ''],
		['art_mode', '1.5', 'a whole decimal number'],
		['art_mode', '0x1', 'a whole decimal number'],
		['art_mode', '0b1', 'a whole decimal number'],
		['art_mode', '0o1', 'a whole decimal number'],
		['art_mode', '3', 'above 2 — the game clamps it'],
		['art_mode', '1e3', 'above 2 — the game clamps it'],
		['art_mode', '-1', 'below 0 — the game clamps it'],
		['art_mode', 'two', 'a number'],
		['chunk_cache_mb', '9000', 'above 8192 — the game clamps it'],
		// float: decimal with sign, point, exponent; prefixed whole numbers
		['aerial_strength', '.5', ''],
		['aerial_strength', '+2.', ''],
		['aerial_strength', '2.5e-1', ''],
		['aerial_strength', '0x2', ''],
		['aerial_strength', '0x10', 'above 3 — the game clamps it'],
		['aerial_strength', 'Infinity', 'a number'],
		['aerial_strength', '1e999', 'a number'],
		['aerial_strength', '1,5', 'a number'],
		['aerial_strength', '1 2', 'a number'],
		['aerial_strength', '-0.5', 'below 0 — the game clamps it'],
		['declination_deg', '-30', 'below -23.44 — the game clamps it'],
		['net.drive.snap_m', '0.05', 'below 0.1 — the game clamps it'],
		['view_distance_m', '4096', 'above 2048 — the game clamps it'],
		['wind_dir_deg', '720', ''],
		['wind_dir_deg', '-720', ''],
		// the one wrapping variable says so
		['time_of_day', '25', 'above 24 — the game wraps it'],
		['time_of_day', '-1', 'below 0 — the game wraps it'],
		['time_of_day', '23.99', ''],
		// nums: count only
		['foam_tint', '1 2', '3 numbers, space-separated — got 2'],
		['foam_tint', '1   2\t3', ''],
		['foam_tint', 'a b c', ''],
		['wave_tile_m', '256 64 16', '2 numbers, space-separated — got 3'],
		// list: none as the whole value, at most arity, known key names
		['bind.forward', 'NONE', ''],
		['bind.forward', 'none', ''],
		['bind.forward', 'KeyW Space F1 F1', 'F1, F1 — not something this accepts'],
		['bind.forward', 'KeyW KeyA KeyS KeyD Space', 'at most 4 — got 5'],
		['bind.forward', 'none KeyW', 'none — not something this accepts'],
		['bind.forward', 'keyw mouse2', ''],
		['bind.fire', 'Mouse1  Mouse3', ''],
	])('%s with %j → %j', (name, value, remark) => expect(checkValue(rec(name), value)).toBe(remark));

	test('no record, or a kind outside the six: no remark', () => {
		expect(checkValue(null, 'x')).toBe('');
		expect(checkValue(undefined, 'x')).toBe('');
		expect(checkValue({ ...rec('vsync'), kind: 'colour' }, 'x')).toBe('');
	});

	test('bounds are written in their shortest form', () => {
		const r = { ...rec('aerial_strength'), min: 0.0004, max: 2048.0 };
		expect([checkValue(r, '0'), checkValue(r, '3000')]).toEqual(['below 0.0004 — the game clamps it', 'above 2048 — the game clamps it']);
	});

	// Very small and very large bounds too are written out in decimals, never with an exponent.
	test.each<[number, number, string, string, string]>([
		[1e-7, 1, '0', 'below 0.0000001 — the game clamps it', '0.0000001…1'],
		[-2.5e-8, 0, '-1', 'below -0.000000025 — the game clamps it', '-0.000000025…0'],
		[0, 1e21, '2e21', 'above 1000000000000000000000 — the game clamps it', '0…1000000000000000000000'],
		[0, 1.25e22, '1e23', 'above 12500000000000000000000 — the game clamps it', '0…12500000000000000000000'],
		[-23.44, 23.44, '30', 'above 23.44 — the game clamps it', '-23.44…23.44'],
	])('bounds %d and %d: %s gives %j, hint %j', (min, max, value, remark, hint) => {
		const r = { ...rec('aerial_strength'), min, max };
		expect([checkValue(r, value), rangeHint(r)]).toEqual([remark, hint]);
	});
});

describe('valueChoices and rangeHint', () => {
	test.each<[string, string[] | null, string]>([
		['vsync', ['true', 'false'], ''],
		['scope', ['Fixed3', 'Fixed4', 'Fixed8', 'Fixed16', 'Variable', 'Variable416'], ''],
		['season', ['Spring', 'Summer', 'Fall'], ''],
		['foam_tint', null, '3 numbers'],
		['wave_tile_m', null, '2 numbers'],
		['bind.forward', null, 'up to 4, or none'],
		['art_mode', null, '0…2'],
		['aerial_strength', null, '0…3'],
		['time_of_day', null, '0…24)'],
		['net.predict.dead_zone_y_m', null, '0.002…0.5'],
		['net.drive.snap_m', null, '0.1…64'],
		['declination_deg', null, '-23.44…23.44'],
		['wind_dir_deg', null, ''],
	])('%s', (name, choices, hint) => {
		expect(valueChoices(rec(name))).toEqual(choices);
		expect(rangeHint(rec(name))).toBe(hint);
	});

	test('no record: no choices, no hint; the word none is lower case', () => {
		expect(valueChoices(null)).toBeNull();
		expect(rangeHint(null)).toBe('');
		expect(NONE).toBe('none');
	});

	test('with the shipped registry only the seven net. variables lack a default, so only they show a hint', () => {
		const hinted = registry.filter((r) => r.default === null && rangeHint(r) !== '').map((r) => r.name);
		expect(hinted).toEqual(registry.filter((r) => r.name.startsWith('net.')).map((r) => r.name));
	});
});

describe('searchVars', () => {
	const names = (q: string) => searchVars(registry, q).hits.map((r) => r.name);
	const more = (q: string) => searchVars(registry, q).more;

	test('an empty query lists the registry from its start', () => {
		expect(SUGGESTION_LIMIT).toBe(12);
		expect(names('')).toEqual([
			'adaptive_structure_lod',
			'aerial_strength',
			'art_mode',
			...['extmag', 'grip', 'grip_body', 'optic', 'optic_body', 'rail', 'rail_body', 'silencer'].map((f) => `attachments.ak47.${f}`),
			'attachments.awm.extmag',
		]);
		expect(more('')).toBe(575);
		expect(more('  ')).toBe(575);
	});

	test.each<[string, string[], number]>([
		[
			'lod',
			['lod', 'lod_half', 'lod_band', 'adaptive_structure_lod', 'sparse_lod_boost', ...[0, 1, 2, 3, 4].map((i) => `structure_lod_m.${i}`)],
			0,
		],
		[' FOG ', ['fog_exponent', 'fog_layer_density', 'fog_layer_falloff_m', 'fog_level_m', 'fog_scale', 'fog_scale_height_m'], 0],
		['day', ['time_of_day'], 0],
		['zzz', [], 0],
		['fog scale', [], 0],
	])('%j', (q, hits, rest) => {
		expect(names(q)).toEqual(hits);
		expect(more(q)).toBe(rest);
	});

	test('vmax: the rotor and tuning speeds of the first six vehicles, then 12 more', () => {
		expect(names('vmax')).toEqual([0, 1, 2, 3, 4, 5].flatMap((i) => [`vehicles.${i}.rotor.vmax`, `vehicles.${i}.tuning.vmax`]));
		expect(more('vmax')).toBe(12);
	});

	test('bind.: the first twelve bindings, then 14 more', () => {
		expect(names('bind.')).toEqual(registry.filter((r) => r.kind === 'list').slice(0, 12).map((r) => r.name));
		expect(more('bind.')).toBe(14);
	});

	test('an empty registry gives nothing', () => {
		expect(searchVars([], '')).toEqual({ hits: [], more: 0 });
	});
});

describe('profiles', () => {
	const p = (name: string): Profile => ({ name, vars: {}, binds: {}, leftovers: [] });

	test.each<[string[], string, string]>([
		[['Default'], 'New profile', 'New profile'],
		[['Default', 'New profile'], 'New profile', 'New profile 2'],
		[['New profile', 'New profile 2', 'New profile 4'], 'New profile', 'New profile 3'],
		[['Default', 'Default copy'], 'Default copy', 'Default copy 2'],
		[['default'], 'Default', 'Default'],
	])('unique name among %j for %j is %j', (taken, wanted, name) => expect(uniqueName(taken.map(p), wanted)).toBe(name));

	test('the shown profile: the active one, else the first, else none', () => {
		const cfg = { ...emptyConfig(), profiles: [p('a'), p('b')], active_profile: 'b' };
		expect(shownProfile(cfg)?.name).toBe('b');
		expect(shownProfile({ ...cfg, active_profile: '' })?.name).toBe('a');
		expect(shownProfile({ ...cfg, profiles: [] })).toBeNull();
	});

	test('a duplicate shares nothing with its original; missing binds become empty', () => {
		const orig: Profile = { name: 'a', vars: { vsync: 'false' }, leftovers: ['x'] };
		const copy = duplicateProfile(orig, 'a copy');
		copy.vars.fog_scale = '2';
		copy.leftovers.push('y');
		expect(orig).toEqual({ name: 'a', vars: { vsync: 'false' }, leftovers: ['x'] });
		expect(copy).toEqual({ name: 'a copy', vars: { vsync: 'false', fog_scale: '2' }, binds: {}, leftovers: ['x', 'y'] });
	});

	test.each<[string | null, string]>([
		[null, 'none'],
		['   ', 'none'],
		[' Default ', 'none'],
		['default', 'rename:default'],
		['  Fast  ', 'rename:Fast'],
		['Other', 'taken:There is already a profile called “Other”.'],
	])('rename answer %j', (answer, verdict) => {
		const list = [p('Default'), p('Other')];
		const v = renameVerdict(list, list[0], answer);
		expect(v.kind === 'rename' ? `rename:${v.name}` : v.kind === 'taken' ? `taken:${v.message}` : v.kind).toBe(verdict);
	});

	test.each<[number, string]>([
		[0, 'Everything is at the value the game ships with.'],
		[1, '1 setting differs from the shipped values.'],
		[2, '2 settings differ from the shipped values.'],
		[11, '11 settings differ from the shipped values.'],
	])('summary for %d', (n, lead) => expect(summaryLead(n)).toBe(lead));
});

describe('override rows', () => {
	let id = 0;
	const row = (name: string, value: string): Row => ({ id: id++, name, value });

	test('vars: trimmed, unstored and nameless rows skipped, the last repeat wins in the first place', () => {
		const rows = [
			row(' fog_scale ', ' 2 '),
			row('bind.forward', 'KeyW'), // the shipped value
			row('vsync', ''),
			row('', '5'),
			row('mystery', 'on'),
			row('fog_scale', '3'),
			row('Vsync', 'true'), // names compare exactly: not the registry's vsync
		];
		const vars = varsFromRows(rows, index);
		expect(vars).toEqual({ fog_scale: '3', mystery: 'on', Vsync: 'true' });
		expect(Object.keys(vars)).toEqual(['fog_scale', 'mystery', 'Vsync']);
	});

	test('a value that differs from the shipped one only in case is stored', () => {
		expect(varsFromRows([row('season', 'summer')], index)).toEqual({ season: 'summer' });
	});

	test.each<[string, [string, string][], number[]]>([
		['one key on two rows', [['bind.jump', 'Space'], ['bind.sprint', 'Space KeyQ']], [0, 1]],
		['changed apart', [['bind.jump', 'KeyJ'], ['bind.sprint', 'Space KeyQ']], []],
		['one row naming a key twice', [['bind.jump', 'Space Space']], [0]],
		['two rows of none', [['bind.jump', 'none'], ['bind.sprint', 'NONE']], []],
		['letter case ignored', [['bind.jump', 'space'], ['bind.sprint', 'Space']], [0, 1]],
		['only binding rows count', [['bind.jump', 'Space'], ['vsync', 'Space']], []],
		['unstored rows count too', [['bind.forward', 'KeyW'], ['bind.back', 'keyw']], [0, 1]],
	])('conflicts: %s', (_, spec, expected) => {
		const rows = spec.map(([n, v], i) => ({ id: 100 + i, name: n, value: v }));
		expect([...conflicts(rows)].sort()).toEqual(expected.map((i) => 100 + i));
	});

	test.each<[string, string, string]>([
		['', 'x', ''],
		['mystery', '', UNKNOWN_NOTE],
		['mystery', '1', UNKNOWN_NOTE],
		['art_mode', '7', 'above 2 — the game clamps it'],
		['art_mode', '', ''],
		['vsync', 'false', WRITE_ONLY_NOTE],
		['vsync', '', WRITE_ONLY_NOTE],
		['vsync', 'nope', 'the game reads this as true or false'],
		['bind.jump', 'Space F1', 'F1 — not something this accepts'],
	])('note of %j = %j', (name, value, note) => expect(noteFor(index.get(name.trim()) ?? null, row(name, value))).toBe(note));

	test.each<[string, string, string]>([
		['none', 'Space', 'Space'],
		['NONE', 'Space', 'Space'],
		['', 'KeyW', 'KeyW'],
		['KeyQ   space', 'Space', 'KeyQ space'],
		['KeyW', 'F1', 'KeyW F1'],
		['KeyW KeyA KeyS KeyD', 'Space', 'KeyW KeyA KeyS KeyD Space'],
	])('capturing into %j the key %s gives %j', (value, code, out) => expect(withKey(value, code)).toBe(out));

	test.each<[number, string | null]>([
		[0, null], // the primary button arms the capture instead
		[1, 'Mouse3'],
		[2, 'Mouse2'],
		[3, null],
		[4, null],
	])('mouse button %d captures %j', (button, key) => expect(mouseKey(button)).toBe(key));
});

describe('override rows: any name is written', () => {
	test.each<[string, string]>([
		['__proto__', 'x'],
		['constructor', 'y'],
		['hasOwnProperty', 'z'],
	])('a row named %j is stored like any other', (name, value) => {
		const vars = varsFromRows([{ id: 1, name: 'fog_scale', value: '2' }, { id: 2, name, value }], index);
		expect(Object.keys(vars)).toEqual(['fog_scale', name]);
		expect(JSON.parse(JSON.stringify(vars))).toEqual(JSON.parse(`{"fog_scale":"2",${JSON.stringify(name)}:${JSON.stringify(value)}}`));
	});
});
