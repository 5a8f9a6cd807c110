// The Game tab's decisions about profiles, kept pure so they can be tested
// without a browser. They never write to the working copy themselves.
import type { Config, Profile } from '$lib/api';

/** The profile the tab shows: the active one, else the first, else none. */
export function shownProfile(cfg: Config): Profile | null {
	return cfg.profiles.find((p) => p.name === cfg.active_profile) ?? cfg.profiles[0] ?? null;
}

/** `wanted` itself when free, else "wanted 2", "wanted 3" … (names compare exactly). */
export function uniqueName(profiles: readonly Profile[], wanted: string): string {
	const taken = new Set(profiles.map((p) => p.name));
	if (!taken.has(wanted)) return wanted;
	for (let n = 2; ; n++) {
		const name = `${wanted} ${n}`;
		if (!taken.has(name)) return name;
	}
}

export const emptyProfile = (name: string): Profile => ({ name, vars: {}, binds: {}, leftovers: [] });

/** A profile of its own under a new name: later edits of one never touch the other. */
export function duplicateProfile(p: Profile, name: string): Profile {
	return { name, vars: { ...p.vars }, binds: { ...(p.binds ?? {}) }, leftovers: [...p.leftovers] };
}

/** The rename answer's verdict: nothing to do, a message to show, or the new name. */
export function renameVerdict(
	profiles: readonly Profile[],
	shown: Profile,
	answer: string | null,
): { kind: 'none' } | { kind: 'taken'; message: string } | { kind: 'rename'; name: string } {
	const name = answer?.trim() ?? '';
	if (name === '' || name === shown.name) return { kind: 'none' };
	if (profiles.some((p) => p !== shown && p.name === name))
		return { kind: 'taken', message: `There is already a profile called “${name}”.` };
	return { kind: 'rename', name };
}

/** The summary's first sentence, its verb agreeing with the count. */
export function summaryLead(count: number): string {
	if (count === 0) return 'Everything is at the value the game ships with.';
	return count === 1 ? '1 setting differs from the shipped values.' : `${count} settings differ from the shipped values.`;
}

export const SUMMARY_TAIL =
	'Only those are stored, so anything the game improves in a later build still reaches you. Anything that depends on your hardware is checked again when the game starts.';
