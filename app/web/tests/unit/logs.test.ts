import { describe, expect, test } from 'vitest';
import type { LogEntry } from '$lib/api';
import { defaultPick, pickFrom, rowTitle, shortName } from '$lib/logs/logic';

const e = (name: string, len = 0, modified_unix = 0): LogEntry => ({ name, len, modified_unix });

describe('a row', () => {
	test.each([
		['game-2026-01-02-030405.log', '2026-01-02-030405'],
		['launcher.log', 'launcher'],
		['game-notes.txt', 'notes.txt'],
		['my-game-x.log', 'my-game-x'],
		['.log', ''],
		['game-.log.log', '.log'],
	])('%s reads %s', (name, shown) => expect(shortName(name)).toBe(shown));

	test('the tooltip is name, size and time, the time empty for 0', () => {
		expect(rowTitle(e('launcher.log', 1500, 0))).toBe('launcher.log · 2 kB · ');
		expect(rowTitle(e('a.log', 999, 1700000000))).toMatch(/^a\.log · 999 B · \S/);
	});
});

describe('the pick', () => {
	const launcher = e('launcher.log');
	const newer = e('game-2.log');
	const older = e('game-1.log');
	test.each<[string, LogEntry[], string | null, string | null]>([
		['nothing listed', [], 'game-1.log', null],
		['only the launcher log', [launcher], null, 'launcher.log'],
		['the newest session log over a newer launcher log', [launcher, newer, older], null, 'game-2.log'],
		['the wanted log when listed', [launcher, newer, older], 'game-1.log', 'game-1.log'],
		['the launcher log when wanted', [launcher, newer], 'launcher.log', 'launcher.log'],
		['the default when the wanted log is gone', [launcher, newer], 'game-0.log', 'game-2.log'],
		['names compared exactly', [launcher, newer], 'GAME-2.log', 'game-2.log'],
	])('%s', (_, list, wanted, picked) => expect(pickFrom(list, wanted)).toBe(picked));

	test('the default pick ignores any wish', () => expect(defaultPick([launcher, older])).toBe('game-1.log'));
});
