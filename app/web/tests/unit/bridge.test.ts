// The bridge module against a recording host installed as the global the
// native side injects: what each function sends, and how answers, failures
// and subscriptions come back.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import * as api from '$lib/api';
import type { OrvikHost } from '$lib/api/host';

type Sent = { cmd: string; args: unknown };
let sent: Sent[];
let answer: (cmd: string) => Promise<unknown>;
let handlers: Map<string, (payload: unknown) => void>;
let unlistened: string[];

beforeEach(() => {
	sent = [];
	handlers = new Map();
	unlistened = [];
	answer = async () => null;
	const host: Partial<OrvikHost> = {
		invoke: (cmd, args) => {
			sent.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
			return answer(cmd);
		},
		listen: async (event, handler) => {
			handlers.set(event, handler);
			return () => {
				handlers.delete(event);
				unlistened.push(event);
			};
		},
	};
	(globalThis as Record<string, unknown>).__ORVIK_HOST__ = host;
});

afterEach(() => {
	delete (globalThis as Record<string, unknown>).__ORVIK_HOST__;
});

const cfg = { api_url: 'http://a', profiles: [] } as unknown as api.Config;

describe('commands send their name and exactly their arguments', () => {
	test.each<[string, () => Promise<unknown>, string, unknown]>([
		['status', () => api.status(), 'status', {}],
		['checkAuth', () => api.checkAuth(), 'check_auth', {}],
		['login', () => api.login('ann', 'pw'), 'login', { ident: 'ann', password: 'pw' }],
		['register', () => api.register('a@b', 'ann', 'pw'), 'register', { email: 'a@b', username: 'ann', password: 'pw' }],
		['logout', () => api.logout(), 'logout', {}],
		['listRealms', () => api.listRealms(), 'list_realms', {}],
		['listCharacters', () => api.listCharacters('eu-1'), 'list_characters', { realm: 'eu-1' }],
		['createCharacter', () => api.createCharacter('eu-1', 'Bo'), 'create_character', { realm: 'eu-1', name: 'Bo' }],
		['deleteCharacter', () => api.deleteCharacter(7), 'delete_character', { id: 7 }],
		['checkUpdate without a realm', () => api.checkUpdate(), 'check_update', { realm: null }],
		['checkUpdate with an empty text', () => api.checkUpdate(''), 'check_update', { realm: '' }],
		['checkUpdate with a slug', () => api.checkUpdate('eu-1'), 'check_update', { realm: 'eu-1' }],
		['startUpdate without a realm', () => api.startUpdate(), 'start_update', { realm: null }],
		['startUpdate with a slug', () => api.startUpdate('eu-1'), 'start_update', { realm: 'eu-1' }],
		['launchGame', () => api.launchGame('eu-1', 9), 'launch_game', { realm: 'eu-1', character: 9 }],
		['listLogs', () => api.listLogs(), 'list_logs', {}],
		['readLog without a limit', () => api.readLog('a.log'), 'read_log', { name: 'a.log', maxBytes: null }],
		['readLog with a limit', () => api.readLog('a.log', 10), 'read_log', { name: 'a.log', maxBytes: 10 }],
		['clearLogs', () => api.clearLogs(), 'clear_logs', {}],
		['logsDir', () => api.logsDir(), 'logs_dir', {}],
		['openLogsDir', () => api.openLogsDir(), 'open_logs_dir', {}],
		['saveSettings', () => api.saveSettings(cfg), 'save_settings', { config: cfg }],
		['reloadProfileFromInstall', () => api.reloadProfileFromInstall(), 'reload_profile_from_install', {}],
		['cvars', () => api.cvars(), 'cvars', {}],
	])('%s', async (_, run, cmd, args) => {
		await run();
		expect(sent).toEqual([{ cmd, args }]);
	});
});

describe('answers and failures', () => {
	test('the answer comes back unchanged, null included', async () => {
		answer = async (cmd) => (cmd === 'logs_dir' ? '/x/logs' : null);
		expect(await api.logsDir()).toBe('/x/logs');
		expect(await api.deleteCharacter(1)).toBeNull();
	});

	test('a failure rejects with the shell text as a plain string', async () => {
		answer = () => Promise.reject('not logged in');
		await expect(api.listCharacters('eu-1')).rejects.toBe('not logged in');
	});

	test('without a host every call rejects with a text instead of throwing', async () => {
		delete (globalThis as Record<string, unknown>).__ORVIK_HOST__;
		const pending = api.status();
		await expect(pending).rejects.toBeTypeOf('string');
		await expect(api.onProgress(() => {})).rejects.toBeTypeOf('string');
		await expect(api.minimise()).rejects.toBeTypeOf('string');
	});
});

describe('subscriptions', () => {
	test('each function listens to its event and hands the payload on', async () => {
		const got: unknown[] = [];
		await api.onProgress((p) => got.push(['progress', p]));
		await api.onGameExited((e) => got.push(['exited', e]));
		await api.onProfileUpdated((...args: unknown[]) => got.push(['profile', args.length]));
		expect([...handlers.keys()]).toEqual(['update://progress', 'game://exited', 'profile://updated']);

		handlers.get('update://progress')!({ state: 'idle' });
		handlers.get('game://exited')!({ code: 0, log: 'a.log', secs: 3 });
		handlers.get('profile://updated')!(null);
		expect(got).toEqual([
			['progress', { state: 'idle' }],
			['exited', { code: 0, log: 'a.log', secs: 3 }],
			['profile', 0], // the callback receives nothing
		]);
	});

	test('the remover given back is the host one', async () => {
		const remove = await api.onProgress(() => {});
		remove();
		expect(unlistened).toEqual(['update://progress']);
		expect(handlers.has('update://progress')).toBe(false);
	});
});
