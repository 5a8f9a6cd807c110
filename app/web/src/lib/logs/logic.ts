// The Logs tab's pure decisions: which log to show and how a row reads.

import { fmtBytes, fmtTime } from '$lib/api';
import type { LogEntry } from '$lib/api';

export const LAUNCHER_LOG = 'launcher.log';

/** A row's text: the name without a leading "game-" and a trailing ".log". */
export function shortName(name: string): string {
	let s = name;
	if (s.startsWith('game-')) s = s.slice('game-'.length);
	if (s.endsWith('.log')) s = s.slice(0, -'.log'.length);
	return s;
}

/** A row's tooltip: name, size and modification time (empty for 0). */
export function rowTitle(entry: LogEntry): string {
	return [entry.name, fmtBytes(entry.len), fmtTime(entry.modified_unix)].join(' · ');
}

/**
 * The log shown when nothing else is asked for: the newest session log (the
 * list comes newest first), else the first entry, else none.
 */
export function defaultPick(list: readonly LogEntry[]): string | null {
	return list.find((e) => e.name !== LAUNCHER_LOG)?.name ?? list[0]?.name ?? null;
}

/** The wanted log when it is listed, else the default pick. */
export function pickFrom(list: readonly LogEntry[], wanted: string | null): string | null {
	if (wanted !== null && list.some((e) => e.name === wanted)) return wanted;
	return defaultPick(list);
}

/** The question "Delete all" asks before it deletes anything. */
export const DELETE_ALL_QUESTION =
	'Delete all session logs? Only launcher.log is kept: the log of a game that is running now is deleted too.';
