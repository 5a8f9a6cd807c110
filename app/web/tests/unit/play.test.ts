// The Play tab's pure helpers: labels, sentences and the rules that lock or
// enable its controls.
import { describe, expect, test } from 'vitest';
import type { ExitEvent, ProgressEvent, RealmView, UpdateInfo } from '$lib/api';
import {
	DOT,
	barPercent,
	buildLine,
	canPlay,
	count,
	isFinal,
	isLocked,
	lastSessionLine,
	progressLine,
	realmLabel,
	realmStateWord,
	updateButtonLabel,
	updatePending,
	updateSentence,
} from '$lib/play/logic';

const NBSP = '\u00a0';

const realm = (over: Partial<RealmView> = {}): RealmView => ({
	id: 1,
	slug: 'eu-1',
	name: 'Aster',
	geo: 'eu',
	gateway: '127.0.0.1:7000',
	build: 'b43',
	status: 'online',
	public_test: false,
	compat: 'match',
	playable: true,
	...over,
});

const info = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
	installed: 'b42',
	target: 'b43',
	fetch_entries: 3,
	fetch_bytes: 1_000_000,
	reuse_entries: 10,
	reuse_bytes: 0,
	range_requests: 2,
	runtime_bytes: 0,
	repair_files: 0,
	repair_bytes: 0,
	...over,
});

test('the dot separator is a no-break space, a middle dot, a no-break space and a blank', () => {
	expect([...DOT].map((c) => c.codePointAt(0))).toEqual([0xa0, 0xb7, 0xa0, 0x20]);
});

describe('count words agree with their number', () => {
	test.each<[number, string]>([
		[0, '0 files'],
		[1, '1 file'],
		[2, '2 files'],
		[11, '11 files'],
	])('%i', (n, text) => expect(count(n, 'file', 'files')).toBe(text));
});

describe('realm state word and label', () => {
	test.each<[string, Partial<RealmView>, string]>([
		['maintenance wins over a match', { status: 'maintenance', compat: 'match' }, 'maintenance'],
		['maintenance wins over no install', { status: 'maintenance', compat: 'not_installed' }, 'maintenance'],
		['match', { compat: 'match' }, 'up to date'],
		['installed older', { compat: 'installed_older' }, 'update required'],
		['installed newer', { compat: 'installed_newer' }, 'realm behind'],
		['not installed', { compat: 'not_installed' }, 'not installed'],
		// Play is off for any realm that is not online: its label says why.
		['another closed status says itself', { status: 'offline', compat: 'match' }, 'offline'],
	])('%s', (_, over, word) => expect(realmStateWord(realm(over))).toBe(word));

	test.each<[string, Partial<RealmView>, string]>([
		['name, geo and state', {}, `Aster — eu ${NBSP}· up to date`],
		['no geo: no dash part', { geo: '' }, `Aster ${NBSP}· up to date`],
		['a test realm', { public_test: true }, `Aster — eu (test) ${NBSP}· up to date`],
		['a test realm without geo', { public_test: true, geo: '', compat: 'installed_older' }, `Aster (test) ${NBSP}· update required`],
	])('%s', (_, over, label) => expect(realmLabel(realm(over))).toBe(label));
});

describe('isLocked', () => {
	const p = (state: string) => ({ state }) as ProgressEvent;
	test.each<[string, boolean, boolean, string, boolean, boolean]>([
		// name, busy, updating, progress, updateOver, locked
		['idle', false, false, 'idle', false, false],
		['a busy command', true, false, 'idle', false, true],
		['the shell says updating', false, true, 'idle', false, true],
		['checking alone does not lock', false, false, 'checking', false, false],
		['downloading', false, false, 'downloading', false, true],
		['downloading the game', false, false, 'fetching_binary', false, true],
		['downloading the runtime', false, false, 'fetching_runtime', false, true],
		['verifying', false, false, 'verifying', false, true],
		['installing', false, false, 'installing', false, true],
		// The final event ends the update even when a status that raced with it
		// still says "updating".
		['ready with a racing status', false, true, 'ready', true, false],
		['up to date with a racing status', false, true, 'up_to_date', true, false],
		['failed with a racing status', false, true, 'failed', true, false],
		['the end does not beat a busy command', true, true, 'ready', true, true],
		['updating before any event of the next update', false, true, 'ready', false, true],
	])('%s', (_, busy, updating, state, over, locked) => {
		expect(isLocked(busy, { updating }, p(state), over)).toBe(locked);
	});

	test.each(['ready', 'up_to_date', 'failed'])('%s is final', (s) => expect(isFinal({ state: s } as ProgressEvent)).toBe(true));
	test.each(['idle', 'checking', 'downloading', 'installing'])('%s is not final', (s) =>
		expect(isFinal({ state: s } as ProgressEvent)).toBe(false),
	);
});

describe('updatePending', () => {
	test.each<[string, UpdateInfo | null, boolean]>([
		['no information', null, false],
		['another build', info(), true],
		['nothing installed', info({ installed: null }), true],
		['the same build', info({ installed: 'b43', target: 'b43' }), false],
		// Runtime files to repair on the same build are an update to run.
		['the same build with runtime files to repair', info({ installed: 'b43', target: 'b43', runtime_bytes: 5 }), true],
		// So is a game executable or a loose file that went missing.
		['the same build with the game to repair', info({ installed: 'b43', target: 'b43', repair_files: 1, repair_bytes: 7 }), true],
		['the same build with loose files to repair', info({ installed: 'b43', target: 'b43', repair_files: 2 }), true],
	])('%s', (_, i, pending) => expect(updatePending(i)).toBe(pending));
});

describe('update sentence', () => {
	test.each<[string, Partial<UpdateInfo>, string]>([
		['several files and requests', {}, '3 files, 1.0 MB to download in 2 requests'],
		['one file in one request', { fetch_entries: 1, range_requests: 1 }, '1 file, 1.0 MB to download in 1 request'],
		['no requests', { fetch_entries: 0, fetch_bytes: 0, range_requests: 0, runtime_bytes: 2500 }, '0 files, 3 kB to download in 0 requests'],
		['the runtime bundle counts into the bytes', { runtime_bytes: 9_000_000 }, '3 files, 10.0 MB to download in 2 requests'],
		['the reused part', { reuse_bytes: 2_500_000_000 }, `3 files, 1.0 MB to download in 2 requests${DOT}2.50 GB reused from this install`],
		['the same build', { installed: 'b43' }, 'Up to date.'],
		['a runtime repair on the same build', { installed: 'b43', fetch_entries: 0, fetch_bytes: 0, range_requests: 0, runtime_bytes: 4_000_000 }, '0 files, 4.0 MB to download in 0 requests'],
		['the game to fetch again on the same build', { installed: 'b43', fetch_entries: 0, fetch_bytes: 0, range_requests: 0, repair_files: 1, repair_bytes: 2_000_000 }, '1 file to repair, 2.0 MB to download'],
		['loose files put back from the install', { installed: 'b43', fetch_entries: 0, fetch_bytes: 0, range_requests: 0, repair_files: 3 }, '3 files to repair from this install'],
		['a repair with runtime files too', { installed: 'b43', fetch_entries: 0, fetch_bytes: 0, range_requests: 0, repair_files: 2, repair_bytes: 1_000_000, runtime_bytes: 4_000_000 }, '2 files to repair, 5.0 MB to download'],
	])('%s', (_, over, sentence) => expect(updateSentence(info(over))).toBe(sentence));
});

describe('build line', () => {
	test.each<[string, string | null, RealmView | null, UpdateInfo | null, string]>([
		['nothing installed, no realm, no check', null, null, null, 'Installed: none '],
		['a realm', 'b42', realm(), null, `Installed: b42 ${DOT}Aster: b43`],
		['a realm without a deployed build', 'b42', realm({ build: '' }), info(), `Installed: b42 ${DOT}Aster: not deployed`],
		['no realm, a check', 'b42', null, info(), `Installed: b42 ${DOT}Latest: b43`],
	])('%s', (_, installed, r, i, line) => expect(buildLine(installed, r, i)).toBe(line));
});

describe('update button label and canPlay', () => {
	test.each<[string, string | null, RealmView | null, string]>([
		['nothing installed', null, realm({ compat: 'not_installed' }), 'Install'],
		['an empty installed build', '', null, 'Install'],
		['a newer install than the realm', 'b44', realm({ compat: 'installed_newer' }), 'Switch to b43'],
		['an older install', 'b42', realm({ compat: 'installed_older' }), 'Update'],
		['no realm', 'b42', null, 'Update'],
	])('%s', (_, installed, r, label) => expect(updateButtonLabel(installed, r)).toBe(label));

	test.each<[string, RealmView | null, number, boolean]>([
		['a playable realm and a character', realm(), 11, true],
		['no character', realm(), 0, false],
		['no realm', null, 11, false],
		['a realm that is not playable', realm({ playable: false }), 11, false],
	])('%s', (_, r, c, ok) => expect(canPlay(r, c)).toBe(ok));
});

describe('progress line and bar', () => {
	const dl = (over: Record<string, unknown> = {}) =>
		({
			state: 'downloading',
			done_bytes: 35,
			total_bytes: 100,
			bytes_per_sec: 2_500_000,
			eta_secs: 90,
			ranges_done: 3,
			ranges_total: 9,
			...over,
		}) as ProgressEvent;
	test.each<[string, ProgressEvent, string, string, number]>([
		['idle', { state: 'idle' }, 'Ready', '', 0],
		['checking', { state: 'checking' }, 'Checking for updates', '', 0],
		['downloading', dl(), `Downloading${NBSP}— 35%`, `${NBSP}(3/9 ranges, 2.5 MB/s, ETA 1:30)`, 35],
		['downloading with no rate or estimate yet', dl({ bytes_per_sec: 0, eta_secs: null }), `Downloading${NBSP}— 35%`, `${NBSP}(3/9 ranges, —, ETA —)`, 35],
		['downloading one range', dl({ ranges_done: 0, ranges_total: 1 }), `Downloading${NBSP}— 35%`, `${NBSP}(0/1 range, 2.5 MB/s, ETA 1:30)`, 35],
		['downloading the game', { state: 'fetching_binary', done_bytes: 1, total_bytes: 2, bytes_per_sec: 1 }, `Downloading game${NBSP}— 50%`, '', 50],
		['verifying with no total', { state: 'verifying', done_bytes: 5, total_bytes: 0 }, `Verifying${NBSP}— 0%`, '', 0],
		['installing: no percentage', { state: 'installing' }, 'Installing', '', 0],
		['ready', { state: 'ready', build: 'b43' }, 'Installed b43', '', 0],
		['failed', { state: 'failed', error: 'x' }, 'Failed', '', 0],
	])('%s', (_, p, phase, detail, bar) => {
		expect(progressLine(p)).toEqual({ phase, detail });
		expect(barPercent(p)).toBe(bar);
	});
});

describe('last-session line', () => {
	test.each<[string, ExitEvent, string, boolean]>([
		['normal end', { code: 0, log: 'a.log', secs: 61 }, 'Last session ended normally after 1:01. ', true],
		['an error code', { code: 3, log: 'a.log', secs: 5 }, 'Last session ended with error code 3 after 0:05. ', false],
		['a negative code', { code: -1, log: 'a.log', secs: 3600 }, 'Last session ended with error code -1 after 1:00:00. ', false],
		['ended by a signal', { code: null, log: 'a.log', secs: 0 }, 'Last session ended unexpectedly after 0:00. ', false],
	])('%s', (_, exit, text, ok) => expect(lastSessionLine(exit)).toEqual({ text, ok }));
});
