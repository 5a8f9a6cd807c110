// Suggestions for the variable name field.
import type { VarRecord } from './registry';

/** The most suggestion rows shown at once. */
export const SUGGESTION_LIMIT = 12;

export interface SearchResult {
	hits: VarRecord[];
	/** Matches left out of `hits`; never negative. */
	more: number;
}

/**
 * Names that begin with the query before names that merely contain it, each
 * group in registry order. The query is trimmed and lower-cased and matched
 * as one piece; an empty query lists the registry from the start.
 */
export function searchVars(registry: readonly VarRecord[], query: string): SearchResult {
	const q = query.trim().toLowerCase();
	let matches: readonly VarRecord[];
	if (q === '') {
		matches = registry;
	} else {
		const prefix: VarRecord[] = [];
		const inner: VarRecord[] = [];
		for (const rec of registry) {
			const at = rec.name.toLowerCase().indexOf(q);
			if (at === 0) prefix.push(rec);
			else if (at > 0) inner.push(rec);
		}
		matches = prefix.concat(inner);
	}
	return { hits: matches.slice(0, SUGGESTION_LIMIT), more: Math.max(0, matches.length - SUGGESTION_LIMIT) };
}
