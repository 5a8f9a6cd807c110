// The credits' pure functions, given the data, so they can be tested on a
// fixture; ./index.ts binds them to this build's data.
import type { CreditEntry, Credits, LicenceTable } from './types';

/** All entries, in section order and then in entry order. */
export const entriesOf = (data: Credits): CreditEntry[] => data.sections.flatMap((s) => s.entries);

const present = (text: string | undefined): text is string => text !== undefined && text !== '';

/** Whether the licence asks for wording or a restriction to be shown. */
export const isOwed = (e: CreditEntry) => present(e.notice) || present(e.restriction);

/** How many entries are owed. */
export const owedOf = (list: readonly CreditEntry[]) => list.filter(isOwed).length;

/** Whether the query (as typed, any case) occurs in the name, author, licence or used-for text. */
export function matches(entry: CreditEntry, query: string): boolean {
	if (query === '') return true;
	const q = query.toLowerCase();
	return [entry.name, entry.author ?? '', entry.license, entry.used_for].some((t) => t.toLowerCase().includes(q));
}

/** Whether an entry is shown with the build-time option as given. */
export const inScope = (entry: CreditEntry, buildToo: boolean) => buildToo || entry.scope !== 'build';

/**
 * A `licenseText` over a loader of the licence-text file: the file is loaded
 * on the first call and kept; a failed load is not kept, so the next call
 * loads again.
 */
export function makeLicenseText(load: () => Promise<{ default: LicenceTable }>) {
	let table: LicenceTable | null = null;
	return async (key: string): Promise<string> => {
		table ??= (await load()).default;
		return Object.hasOwn(table, key) ? table[key].text : '';
	};
}

/** The plain-text form of all notices that "Copy all" puts on the clipboard. */
export function noticesText(data: Credits): string {
	const all = entriesOf(data);
	const lines = ['Orvik — third-party notices', ''];
	const owedEntries = all.filter(isOwed);
	if (owedEntries.length > 0) {
		lines.push('REQUIRED ATTRIBUTIONS AND RESTRICTIONS', '');
		for (const e of owedEntries) {
			lines.push(`${e.name} — ${e.author ?? ''} [${e.license}]`);
			if (present(e.notice)) lines.push('', e.notice);
			if (present(e.restriction)) lines.push('', `RESTRICTION: ${e.restriction}`);
			lines.push('');
		}
	}
	for (const s of data.sections) {
		lines.push('', s.label.toUpperCase(), '');
		for (const e of s.entries) {
			let line = `  ${e.name}`;
			if (present(e.version)) line += ` ${e.version}`;
			if (present(e.author)) line += ` — ${e.author}`;
			lines.push(`${line} [${e.license}]`);
		}
	}
	return lines.join('\n') + '\n';
}

/** "1 component", "2 components": a count with its word in agreement. */
export const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** An address the page may link to: web addresses only. */
export const linkable = (url: string | undefined): url is string => present(url) && /^https?:\/\//i.test(url);
