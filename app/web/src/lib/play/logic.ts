// The Play tab's pure decisions and texts, kept apart from the components so
// that they can be tested without a browser.

import { fmtBytes, fmtDuration, fmtRate, phaseLabel, phasePercent } from '$lib/api';
import type { ExitEvent, ProgressEvent, ProgressState, RealmView, Status, UpdateInfo } from '$lib/api';

/** A no-break space, a middle dot, a no-break space and a blank. */
export const DOT = '\u00a0·\u00a0 ';

/** `n` followed by `one` or `many`, whichever agrees with `n`. */
export function count(n: number, one: string, many: string): string {
	return `${n} ${n === 1 ? one : many}`;
}

/**
 * What the realm means to this install, in a word or two. A realm that is not
 * open ("maintenance", or any other status but "online") says its status, so
 * the label tells why Play is off for it.
 */
export function realmStateWord(r: Pick<RealmView, 'status' | 'compat'>): string {
	if (r.status !== 'online') return r.status;
	switch (r.compat) {
		case 'match':
			return 'up to date';
		case 'installed_older':
			return 'update required';
		case 'installed_newer':
			return 'realm behind';
		default:
			return 'not installed';
	}
}

/** The realm drop-down's label: "Name — geo (test) · state". */
export function realmLabel(r: RealmView): string {
	const geo = r.geo ? ` — ${r.geo}` : '';
	const test = r.public_test ? ' (test)' : '';
	return `${r.name}${geo}${test} \u00a0· ${realmStateWord(r)}`;
}

/** The states in which an update is actively working (checking is not one). */
const ACTIVE: ReadonlySet<ProgressState> = new Set([
	'downloading',
	'fetching_binary',
	'fetching_runtime',
	'verifying',
	'installing',
]);

/** The states that end an update. */
const FINAL: ReadonlySet<ProgressState> = new Set(['ready', 'up_to_date', 'failed']);

export const isFinal = (p: ProgressEvent) => FINAL.has(p.state);

/**
 * Whether the tab's controls are locked: while a busy command runs, while an
 * update is active, and while the shell says one runs — unless the update's
 * final progress has arrived since it started (`updateOver`). The shell
 * clears its flag only after sending that final event, so a status asked for
 * right after it may still say "updating"; the event is the one word on the
 * end of an update.
 */
export function isLocked(busy: boolean, st: Pick<Status, 'updating'>, progress: ProgressEvent, updateOver: boolean): boolean {
	return busy || (st.updating && !updateOver) || ACTIVE.has(progress.state);
}

/**
 * Whether an update has something to do: another build, or on the same build
 * runtime files, the game or its loose files to repair.
 */
export function updatePending(info: UpdateInfo | null): boolean {
	if (!info) return false;
	return info.installed !== info.target || info.runtime_bytes > 0 || info.repair_files > 0;
}

export function canPlay(realm: RealmView | null, character: number): boolean {
	return realm !== null && realm.playable && character !== 0;
}

export function updateButtonLabel(installedBuild: string | null, realm: RealmView | null): string {
	if (!installedBuild) return 'Install';
	if (realm && realm.compat === 'installed_newer') return `Switch to ${realm.build}`;
	return 'Update';
}

/** The Build box's line: the installed build against the realm's (or the latest). */
export function buildLine(installedBuild: string | null, realm: RealmView | null, info: UpdateInfo | null): string {
	let line = `Installed: ${installedBuild ?? 'none'} `;
	if (realm) line += `${DOT}${realm.name}: ${realm.build || 'not deployed'}`;
	else if (info) line += `${DOT}Latest: ${info.target}`;
	return line;
}

/** What a checked update costs, or that there is nothing to do. */
export function updateSentence(info: UpdateInfo): string {
	if (!updatePending(info)) return 'Up to date.';
	if (info.repair_files > 0) {
		// Files of the installed build to put back: what they cost to download,
		// or that they come from this install alone.
		const repair = `${count(info.repair_files, 'file', 'files')} to repair`;
		const download = info.fetch_bytes + info.runtime_bytes + info.repair_bytes;
		return download > 0 ? `${repair}, ${fmtBytes(download)} to download` : `${repair} from this install`;
	}
	let s =
		`${count(info.fetch_entries, 'file', 'files')}, ${fmtBytes(info.fetch_bytes + info.runtime_bytes)} ` +
		`to download in ${count(info.range_requests, 'request', 'requests')}`;
	if (info.reuse_bytes > 0) s += `${DOT}${fmtBytes(info.reuse_bytes)} reused from this install`;
	return s;
}

/** The Progress box's phase line: the label with its percentage, and the download's details. */
export function progressLine(p: ProgressEvent): { phase: string; detail: string } {
	const percent = phasePercent(p);
	const phase = phaseLabel(p) + (percent === null ? '' : `\u00a0— ${percent}%`);
	if (p.state !== 'downloading') return { phase, detail: '' };
	const ranges = `${p.ranges_done}/${p.ranges_total} ${p.ranges_total === 1 ? 'range' : 'ranges'}`;
	return {
		phase,
		detail: `\u00a0(${ranges}, ${fmtRate(p.bytes_per_sec)}, ETA ${fmtDuration(p.eta_secs)})`,
	};
}

/** The width of the progress bar, in percent. */
export function barPercent(p: ProgressEvent): number {
	return phasePercent(p) ?? 0;
}

/** How the last game session ended, and whether that was a good end. */
export function lastSessionLine(exit: ExitEvent): { text: string; ok: boolean } {
	const how =
		exit.code === null ? 'unexpectedly' : exit.code === 0 ? 'normally' : `with error code ${exit.code}`;
	return { text: `Last session ended ${how} after ${fmtDuration(exit.secs)}. `, ok: exit.code === 0 };
}
