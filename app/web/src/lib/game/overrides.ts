// The override editor's decisions over its rows, kept pure so they can be
// tested without a browser.
import { checkValue, isNone, items, type VarRecord } from './registry';

export interface Row {
	id: number;
	/** As typed. */
	name: string;
	/** As typed. */
	value: string;
}

export const UNKNOWN_NOTE = 'Not a variable this launcher knows about. It is written to the file either way.';
export const WRITE_ONLY_NOTE = 'The game applies this and does not read it back.';

export const isBinding = (row: Row) => row.name.trim().startsWith('bind.');

/** The registry record of a row's trimmed name, if any. */
export const lookup = (index: ReadonlyMap<string, VarRecord>, row: Row) => index.get(row.name.trim()) ?? null;

/** The shipped value of a row's variable, "" when there is none. */
export const shippedValue = (rec: VarRecord | null) => rec?.default ?? '';

/** An unstored row stays on screen but puts nothing into "vars". */
export function isUnstored(rec: VarRecord | null, row: Row): boolean {
	const v = row.value.trim();
	return v === '' || v === shippedValue(rec);
}

/** "vars" from the rows, in row order: the last of repeated names wins, in the first one's place. */
export function varsFromRows(rows: readonly Row[], index: ReadonlyMap<string, VarRecord>): Record<string, string> {
	// A Map keeps the first place of a repeated name; fromEntries makes every
	// name an own entry, "__proto__" included, which plain assignment would not.
	const vars = new Map<string, string>();
	for (const row of rows) {
		const name = row.name.trim();
		if (name === '' || isUnstored(index.get(name) ?? null, row)) continue;
		vars.set(name, row.value.trim());
	}
	return Object.fromEntries(vars);
}

/** Ids of the binding rows that share a key, or name one key twice. Keys compare ignoring case. */
export function conflicts(rows: readonly Row[]): Set<number> {
	const seen = new Map<string, number[]>();
	for (const row of rows) {
		if (!isBinding(row)) continue;
		for (const key of items(row.value)) {
			if (isNone(key)) continue;
			const k = key.toLowerCase();
			const ids = seen.get(k) ?? [];
			ids.push(row.id);
			seen.set(k, ids);
		}
	}
	const out = new Set<number>();
	for (const ids of seen.values()) if (ids.length > 1) for (const id of ids) out.add(id);
	return out;
}

/** The note under a row, "" for none. */
export function noteFor(rec: VarRecord | null, row: Row): string {
	if (row.name.trim() === '') return '';
	if (!rec) return UNKNOWN_NOTE;
	const remark = checkValue(rec, row.value);
	if (remark) return remark;
	return rec.readable ? '' : WRITE_ONLY_NOTE;
}

/** A binding value with key `code` added (unless already there, any case), spacing tidied. */
export function withKey(value: string, code: string): string {
	const keys = isNone(value) ? [] : items(value);
	if (!keys.some((k) => k.toLowerCase() === code.toLowerCase())) keys.push(code);
	return keys.join(' ');
}

/** The key a non-primary mouse button adds while capturing, or null for none. */
export function mouseKey(button: number): string | null {
	if (button === 1) return 'Mouse3';
	if (button === 2) return 'Mouse2';
	return null;
}
