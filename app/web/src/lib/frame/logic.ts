// The frame's pure decisions, kept apart from the components so they can be
// tested without a browser.

import { fmtBytes, fmtDuration, fmtRate, phaseLabel } from '$lib/api';
import type { Character, Config, ProgressEvent, Status } from '$lib/api';

export type TabId = 'play' | 'game' | 'logs' | 'settings' | 'credits';

/** The tab strip, in order; the first is current when the page starts. */
export const TABS: ReadonlyArray<{ id: TabId; label: string }> = [
	{ id: 'play', label: 'Play' },
	{ id: 'game', label: 'Game' },
	{ id: 'logs', label: 'Logs' },
	{ id: 'settings', label: 'Settings' },
	{ id: 'credits', label: 'Credits' },
];

/** The working copy before the first status: every key present. */
export function emptyConfig(): Config {
	return {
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
	};
}

/**
 * The character to choose after listing a realm's characters: the remembered
 * one when it was remembered for this realm and is still listed, else the
 * first listed, else none (0).
 */
export function pickCharacter(characters: readonly Character[], cfg: Config, realm: string): number {
	const remembered = cfg.last_realm === realm ? cfg.last_character : 0;
	if (remembered && characters.some((c) => c.id === remembered)) return remembered;
	return characters.length > 0 ? characters[0].id : 0;
}

/** A deep copy of a configuration; works on reactive proxies too. */
export function copyConfig(cfg: Config): Config {
	return JSON.parse(JSON.stringify(cfg));
}

/** A copy of the working copy that remembers the chosen realm and character. */
export function withSelection(cfg: Config, realm: string, character: number): Config {
	return { ...copyConfig(cfg), last_realm: realm, last_character: character };
}

/** The three fields of the status bar. */
export function statusFields(progress: ProgressEvent, status: Status | null): [string, string, string] {
	const build = status?.installed_build ? `Build ${status.installed_build}` : 'Not installed';
	const game = status?.game_running ? 'Game running' : '';
	const label = phaseLabel(progress);
	switch (progress.state) {
		case 'downloading':
			return [
				label,
				fmtRate(progress.bytes_per_sec),
				`${fmtBytes(progress.done_bytes)} / ${fmtBytes(progress.total_bytes)} · ETA ${fmtDuration(progress.eta_secs)}`,
			];
		case 'fetching_binary':
		case 'fetching_runtime':
			return [label, fmtRate(progress.bytes_per_sec), game];
		case 'verifying':
			return [label, build, `${fmtBytes(progress.done_bytes)} / ${fmtBytes(progress.total_bytes)}`];
		default:
			return [label, build, game];
	}
}

/**
 * Orders the snapshots of the shell's state that reach the page, so that a
 * slow answer never puts back an older state. A `status` answer shows the
 * state when it was asked, so it takes its tick when it is sent; a command
 * that changes the state answers with the state at its end, so it takes its
 * tick when the answer arrives, as does a local change of what the page
 * keeps. Each kept value has its own `Newest` mark, fed ticks of one clock.
 */
export class Clock {
	private now = 0;
	tick(): number {
		return ++this.now;
	}
}

/** The newest tick kept so far for one value. */
export class Newest {
	private mark = 0;
	/** True, and remembered, when `tick` is newer than every tick kept before. */
	take(tick: number): boolean {
		if (tick <= this.mark) return false;
		this.mark = tick;
		return true;
	}
}
