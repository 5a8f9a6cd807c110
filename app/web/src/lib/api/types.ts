// Records the shell hands the page, with the JSON keys as they arrive.
// Numbers are unsigned 64-bit on the native side; ids and sizes of this game
// stay far below 2^53, so plain numbers carry them.

export type AuthState = 'signed_out' | 'checking' | 'signed_in' | 'unreachable';

export interface Auth {
	state: AuthState;
	/** Present when signed in. */
	username?: string;
	/** Present when unreachable: the failure's display text. */
	error?: string;
}

export interface Profile {
	name: string;
	vars: Record<string, string>;
	/** Left out of the JSON when empty. */
	binds?: Record<string, string>;
	leftovers: string[];
}

export interface Config {
	api_url: string;
	cdn_base: string;
	install_dir: string;
	gateway_override: string;
	last_realm: string;
	last_character: number;
	discord_rich_presence: boolean;
	discord_app_id: string;
	profiles: Profile[];
	active_profile: string;
}

export interface Status {
	auth: Auth;
	installed_build: string | null;
	updating: boolean;
	game_running: boolean;
	config: Config;
}

export type Compat = 'match' | 'installed_older' | 'installed_newer' | 'not_installed';

export interface RealmView {
	id: number;
	slug: string;
	name: string;
	geo: string;
	gateway: string;
	build: string;
	status: string;
	public_test: boolean;
	compat: Compat;
	playable: boolean;
}

export interface RealmsInfo {
	selected: string | null;
	realms: RealmView[];
}

export interface Character {
	id: number;
	realm: number;
	name: string;
	created_unix: number;
}

export interface UpdateInfo {
	installed: string | null;
	target: string;
	fetch_entries: number;
	fetch_bytes: number;
	reuse_entries: number;
	reuse_bytes: number;
	range_requests: number;
	runtime_bytes: number;
	/** On the installed build: the game executable and loose asset files to put back. */
	repair_files: number;
	/** What putting them back downloads: the executable, when it is fetched again. */
	repair_bytes: number;
}

export type ProgressEvent =
	| { state: 'idle' }
	| { state: 'checking' }
	| {
			state: 'downloading';
			done_bytes: number;
			total_bytes: number;
			bytes_per_sec: number;
			eta_secs: number | null;
			ranges_done: number;
			ranges_total: number;
	  }
	| { state: 'fetching_binary' | 'fetching_runtime'; done_bytes: number; total_bytes: number; bytes_per_sec: number }
	| { state: 'verifying'; done_bytes: number; total_bytes: number }
	| { state: 'installing' }
	| { state: 'ready' | 'up_to_date'; build: string }
	| { state: 'failed'; error: string };

export type ProgressState = ProgressEvent['state'];

export interface ExitEvent {
	/** Null when the game has no exit code (ended by a signal, or waiting failed). */
	code: number | null;
	log: string;
	secs: number;
}

export interface LogEntry {
	name: string;
	len: number;
	modified_unix: number;
}

/** The console-variable registry document; its records are read by the Game tab. */
export interface CvarRegistry {
	schema: unknown;
	vars: unknown[];
}
