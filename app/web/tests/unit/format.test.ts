import { describe, expect, test } from 'vitest';
import { fmtBytes, fmtDuration, fmtRate, fmtTime, phaseLabel, phasePercent, type ProgressEvent } from '$lib/api';

describe('fmtBytes', () => {
	test.each([
		[0, '0 B'],
		[999, '999 B'],
		[1000, '1 kB'],
		[1500, '2 kB'],
		[2500, '3 kB'], // an exact tie rounds up
		[999_999, '1000 kB'],
		[1_000_000, '1.0 MB'],
		[999_950_000, '1000.0 MB'],
		[1_000_000_000, '1.00 GB'],
		[1_005_000_000, '1.00 GB'], // the quotient lies just below 1.005
		[3_400_000_000, '3.40 GB'],
	])('%d bytes → %s', (n, text) => expect(fmtBytes(n)).toBe(text));
});

describe('fmtRate', () => {
	test.each([
		[2_500_000, '2.5 MB/s'],
		[999, '999 B/s'],
		[0, '—'],
		[-5, '—'],
	])('%d → %s', (n, text) => expect(fmtRate(n)).toBe(text));
});

describe('fmtDuration', () => {
	test.each([
		[null, '—'],
		[-1, '—'],
		[0, '0:00'],
		[59, '0:59'],
		[59.5, '1:00'], // a half rounds up
		[59.4, '0:59'],
		[3599, '59:59'],
		[3600, '1:00:00'],
		[3661, '1:01:01'],
		[90000, '25:00:00'],
	])('%s s → %s', (s, text) => expect(fmtDuration(s)).toBe(text));
});

describe('fmtTime', () => {
	test('0 and no value give the empty text', () => {
		expect(fmtTime(0)).toBe('');
		expect(fmtTime(null)).toBe('');
	});
	test('a time is written in the local form', () => {
		expect(fmtTime(1_700_000_000)).toBe(new Date(1_700_000_000_000).toLocaleString());
		expect(fmtTime(1_700_000_000)).not.toBe('');
	});
});

const downloading = (done: number, total: number): ProgressEvent => ({
	state: 'downloading',
	done_bytes: done,
	total_bytes: total,
	bytes_per_sec: 1,
	eta_secs: null,
	ranges_done: 0,
	ranges_total: 1,
});

describe('phaseLabel', () => {
	test.each<[ProgressEvent, string]>([
		[{ state: 'idle' }, 'Ready'],
		[{ state: 'checking' }, 'Checking for updates'],
		[downloading(1, 2), 'Downloading'],
		[{ state: 'fetching_binary', done_bytes: 0, total_bytes: 1, bytes_per_sec: 0 }, 'Downloading game'],
		[{ state: 'fetching_runtime', done_bytes: 0, total_bytes: 1, bytes_per_sec: 0 }, 'Downloading runtime'],
		[{ state: 'verifying', done_bytes: 0, total_bytes: 1 }, 'Verifying'],
		[{ state: 'installing' }, 'Installing'],
		[{ state: 'ready', build: 'b42' }, 'Installed b42'],
		[{ state: 'up_to_date', build: 'b42' }, 'Up to date'],
		[{ state: 'failed', error: 'disk full' }, 'Failed'],
	])('%o → %s', (p, label) => expect(phaseLabel(p)).toBe(label));
});

describe('phasePercent', () => {
	test.each<[string, ProgressEvent, number | null]>([
		['verifying with no total', { state: 'verifying', done_bytes: 5, total_bytes: 0 }, 0],
		['installing', { state: 'installing' }, null],
		['idle', { state: 'idle' }, null],
		['ready', { state: 'ready', build: 'b1' }, null],
		['done beyond total', downloading(300, 200), 100],
		['a quarter', downloading(50, 200), 25],
		['a half percent rounds up', downloading(1, 8), 13],
		['just below a half', downloading(1, 201), 0],
		['fetching_binary', { state: 'fetching_binary', done_bytes: 2, total_bytes: 3, bytes_per_sec: 0 }, 67],
		['fetching_runtime', { state: 'fetching_runtime', done_bytes: 3, total_bytes: 3, bytes_per_sec: 0 }, 100],
	])('%s', (_, p, percent) => expect(phasePercent(p)).toBe(percent));
});
