import { describe, expect, test } from 'vitest';
import type { Character, ProgressEvent, Status } from '$lib/api';
import { Clock, Newest, TABS, emptyConfig, pickCharacter, statusFields, withSelection } from '$lib/frame/logic';

describe('tabs and the initial working copy', () => {
	test('the tab strip is fixed, Play first', () => {
		expect(TABS.map((t) => `${t.id}:${t.label}`)).toEqual([
			'play:Play',
			'game:Game',
			'logs:Logs',
			'settings:Settings',
			'credits:Credits',
		]);
	});

	test('every configuration key is present before the first status', () => {
		expect(emptyConfig()).toEqual({
			api_url: '',
			cdn_base: '',
			install_dir: '',
			gateway_override: '',
			last_realm: '',
			last_character: 0,
			discord_rich_presence: true,
			discord_app_id: '',
			profiles: [],
			active_profile: '',
		});
	});
});

describe('pickCharacter', () => {
	const chars = (...ids: number[]): Character[] => ids.map((id) => ({ id, realm: 1, name: `c${id}`, created_unix: 0 }));
	const cfg = (last_realm: string, last_character: number) => ({ ...emptyConfig(), last_realm, last_character });

	test.each<[string, Character[], string, number, string, number]>([
		['remembered for this realm and listed', chars(1, 2, 3), 'eu', 2, 'eu', 2],
		['remembered for another realm', chars(1, 2, 3), 'us', 2, 'eu', 1],
		['remembered but no longer listed', chars(1, 3), 'eu', 2, 'eu', 1],
		['nothing remembered', chars(5, 6), 'eu', 0, 'eu', 5],
		['an empty list', chars(), 'eu', 2, 'eu', 0],
	])('%s', (_, list, lastRealm, lastChar, realm, expected) => {
		expect(pickCharacter(list, cfg(lastRealm, lastChar), realm)).toBe(expected);
	});
});

describe('withSelection', () => {
	test('changes only the remembered realm and character, in a copy', () => {
		const before = { ...emptyConfig(), api_url: 'http://edited', profiles: [{ name: 'p', vars: { a: '1' }, leftovers: [] }] };
		const after = withSelection(before, 'eu-1', 42);
		expect(after).toEqual({ ...before, last_realm: 'eu-1', last_character: 42 });
		expect(before.last_realm).toBe('');
		after.profiles[0].vars.a = '2';
		expect(before.profiles[0].vars.a).toBe('1');
	});
});

describe('statusFields', () => {
	const status = (installed_build: string | null, game_running: boolean): Status => ({
		auth: { state: 'signed_out' },
		installed_build,
		updating: false,
		game_running,
		config: emptyConfig(),
	});
	const dl = (over: Partial<Record<string, unknown>> = {}): ProgressEvent =>
		({
			state: 'downloading',
			done_bytes: 1_200_000_000,
			total_bytes: 3_400_000_000,
			bytes_per_sec: 2_500_000,
			eta_secs: 890,
			ranges_done: 1,
			ranges_total: 4,
			...over,
		}) as ProgressEvent;
	const fetching = (state: string): ProgressEvent =>
		({ state, done_bytes: 1, total_bytes: 2, bytes_per_sec: 1500 }) as ProgressEvent;
	const installed = status('b42', false);
	const playing = status('b42', true);

	test.each<[string, ProgressEvent, Status | null, [string, string, string]]>([
		['before the first status', { state: 'idle' }, null, ['Ready', 'Not installed', '']],
		['idle, installed', { state: 'idle' }, installed, ['Ready', 'Build b42', '']],
		['idle, empty build text', { state: 'idle' }, status('', false), ['Ready', 'Not installed', '']],
		['idle, game running', { state: 'idle' }, playing, ['Ready', 'Build b42', 'Game running']],
		['checking', { state: 'checking' }, playing, ['Checking for updates', 'Build b42', 'Game running']],
		['downloading', dl(), installed, ['Downloading', '2.5 MB/s', '1.20 GB / 3.40 GB · ETA 14:50']],
		['downloading with no estimate', dl({ eta_secs: null }), installed, ['Downloading', '2.5 MB/s', '1.20 GB / 3.40 GB · ETA —']],
		['downloading with no rate', dl({ bytes_per_sec: 0 }), playing, ['Downloading', '—', '1.20 GB / 3.40 GB · ETA 14:50']],
		['fetching_binary', fetching('fetching_binary'), playing, ['Downloading game', '2 kB/s', 'Game running']],
		['fetching_runtime', fetching('fetching_runtime'), null, ['Downloading runtime', '2 kB/s', '']],
		['verifying shows the build, not a rate', { state: 'verifying', done_bytes: 500, total_bytes: 2_000_000 }, installed, ['Verifying', 'Build b42', '500 B / 2.0 MB']],
		['verifying, not installed', { state: 'verifying', done_bytes: 0, total_bytes: 0 }, status(null, true), ['Verifying', 'Not installed', '0 B / 0 B']],
		['installing', { state: 'installing' }, installed, ['Installing', 'Build b42', '']],
		['ready', { state: 'ready', build: 'b43' }, installed, ['Installed b43', 'Build b42', '']],
		['up_to_date', { state: 'up_to_date', build: 'b42' }, playing, ['Up to date', 'Build b42', 'Game running']],
		['failed', { state: 'failed', error: 'x' }, null, ['Failed', 'Not installed', '']],
	])('%s', (_, progress, st, fields) => {
		expect(statusFields(progress, st)).toEqual(fields);
	});
});

describe('Clock and Newest: a slow answer never puts back an older state', () => {
	test.each<[string, string[], string[]]>([
		// Ticks in the order taken; answers in the order they arrive; what is kept.
		['answers in order', ['a', 'b'], ['a', 'b']],
		['the later request answers first', ['b', 'a'], ['b']],
		['three overlapping, middle last', ['a', 'c', 'b'], ['a', 'c']],
	])('%s', (_, arrival, kept) => {
		const clock = new Clock();
		const newest = new Newest();
		const ticks = Object.fromEntries(['a', 'b', 'c'].map((k) => [k, clock.tick()]));
		expect(arrival.filter((k) => newest.take(ticks[k]))).toEqual(kept);
	});

	test('each value has its own mark', () => {
		const clock = new Clock();
		const [one, two] = [new Newest(), new Newest()];
		const early = clock.tick();
		const late = clock.tick();
		expect(one.take(late)).toBe(true);
		expect(two.take(early)).toBe(true);
		expect(one.take(early)).toBe(false);
	});
});
