// The page's only road to the native side: one function per command, one per
// event, the window operations of the chrome, the display formatters and the
// clipboard helper. No other module names a command or an event.
//
// Command functions catch nothing and add nothing: a failure rejects with the
// shell's text exactly as the host gave it, and the caller decides where it
// shows.

import { host, type ResizeDirection, type Unlisten } from './host';
import type {
	Character,
	Config,
	CvarRegistry,
	ExitEvent,
	LogEntry,
	ProgressEvent,
	RealmsInfo,
	Status,
	UpdateInfo,
} from './types';

export type * from './types';
export type { ResizeDirection, Unlisten } from './host';
export { fmtBytes, fmtRate, fmtDuration, fmtTime, phaseLabel, phasePercent } from './format';

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	// Async so that a missing host rejects instead of throwing at the caller.
	return (async () => (await host().invoke(cmd, args)) as T)();
}

export const status = () => call<Status>('status');
export const checkAuth = () => call<Status>('check_auth');
export const login = (ident: string, password: string) => call<Status>('login', { ident, password });
export const register = (email: string, username: string, password: string) =>
	call<Status>('register', { email, username, password });
export const logout = () => call<Status>('logout');
export const listRealms = () => call<RealmsInfo>('list_realms');
export const listCharacters = (realm: string) => call<Character[] | null>('list_characters', { realm });
export const createCharacter = (realm: string, name: string) => call<Character>('create_character', { realm, name });
export const deleteCharacter = (id: number) => call<null>('delete_character', { id });
export const checkUpdate = (realm: string | null = null) => call<UpdateInfo>('check_update', { realm });
export const startUpdate = (realm: string | null = null) => call<null>('start_update', { realm });
export const launchGame = (realm: string, character: number) => call<string>('launch_game', { realm, character });
export const listLogs = () => call<LogEntry[]>('list_logs');
export const readLog = (name: string, maxBytes: number | null = null) => call<string>('read_log', { name, maxBytes });
export const clearLogs = () => call<LogEntry[]>('clear_logs');
export const logsDir = () => call<string>('logs_dir');
export const openLogsDir = () => call<null>('open_logs_dir');
export const saveSettings = (config: Config) => call<Status>('save_settings', { config });
export const reloadProfileFromInstall = () => call<Status>('reload_profile_from_install');
export const cvars = () => call<CvarRegistry>('cvars');

function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
	return (async () => await host().listen(event, handler))();
}

export const onProgress = (cb: (p: ProgressEvent) => void) =>
	subscribe('update://progress', (p) => cb(p as ProgressEvent));
export const onProfileUpdated = (cb: () => void) => subscribe('profile://updated', () => cb());
export const onGameExited = (cb: (e: ExitEvent) => void) => subscribe('game://exited', (e) => cb(e as ExitEvent));

// Window operations of the chrome (the drag region is the host's own business).
export const minimise = () => (async () => host().minimise())();
export const toggleMaximise = () => (async () => host().toggleMaximise())();
export const closeWindow = () => (async () => host().close())();
export const startResizeDrag = (direction: ResizeDirection) => (async () => host().startResizeDrag(direction))();

/** Puts a text on the clipboard; settles when done and never fails. */
export async function copyText(text: string): Promise<void> {
	try {
		if (navigator.clipboard?.writeText) {
			await navigator.clipboard.writeText(text);
			return;
		}
	} catch {
		// refused or unavailable: fall back to the copy command
	}
	const field = document.createElement('textarea');
	field.value = text;
	field.style.position = 'fixed';
	field.style.opacity = '0';
	document.body.appendChild(field);
	try {
		field.select();
		document.execCommand('copy');
	} catch {
		// nothing more to try
	} finally {
		field.remove();
	}
}
