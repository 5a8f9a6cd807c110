// Small records of the shell's answers for the browser tests.
import { readFileSync } from 'node:fs';

export const config = (over = {}) => ({
	api_url: 'http://127.0.0.1:9',
	cdn_base: 'http://127.0.0.1:9/cdn',
	install_dir: '/tmp/orvik',
	gateway_override: '',
	last_realm: '',
	last_character: 0,
	discord_rich_presence: false,
	discord_app_id: '',
	profiles: [],
	active_profile: '',
	...over,
});

const AUTH = {
	signed_out: { state: 'signed_out' },
	checking: { state: 'checking' },
	signed_in: { state: 'signed_in', username: 'ann' },
	unreachable: { state: 'unreachable', error: 'network: connection refused' },
};

export const status = (auth, over = {}) => ({
	auth: AUTH[auth],
	installed_build: 'b42',
	updating: false,
	game_running: false,
	config: config(),
	...over,
});

export const realm = (slug, over = {}) => ({
	id: slug.length,
	slug,
	name: slug.toUpperCase(),
	geo: 'eu',
	gateway: '127.0.0.1:7000',
	build: 'b42',
	status: 'online',
	public_test: false,
	compat: 'match',
	playable: true,
	...over,
});

export const realmsInfo = (selected = 'eu-1') => ({ selected, realms: [realm('eu-1'), realm('us-1')] });

export const characters = [
	{ id: 11, realm: 4, name: 'Bo', created_unix: 1700000000 },
	{ id: 12, realm: 4, name: 'Cy', created_unix: 1700000100 },
];

export const updateInfo = {
	installed: 'b42',
	target: 'b43',
	fetch_entries: 3,
	fetch_bytes: 1000,
	reuse_entries: 10,
	reuse_bytes: 5000,
	range_requests: 1,
	runtime_bytes: 0,
	repair_files: 0,
	repair_bytes: 0,
};

export const ok = (value) => ({ ok: value });
export const err = (text) => ({ err: text });
export const defer = { defer: true };

/** The answers of a start with a stored sign-in that checks out. */
export const signedInStart = (over = {}) => ({
	on: {
		status: ok(status('checking')),
		check_auth: ok(status('signed_in')),
		list_realms: ok(realmsInfo()),
		list_characters: ok(characters),
		check_update: ok(updateInfo),
		...over,
	},
});

export const SUBSCRIBED = ['listen update://progress', 'listen profile://updated', 'listen game://exited'];

/** The registry document the program carries, as `cvars` answers it. */
export const registryDoc = JSON.parse(readFileSync(new URL('../../../registry/cvars.json', import.meta.url), 'utf8'));
