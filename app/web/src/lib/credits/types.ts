// The credits data as the generator writes it (scripts/credits/generate.js).

export interface CreditEntry {
	id: string;
	name: string;
	version?: string;
	author?: string;
	license: string;
	license_url?: string;
	homepage: string;
	used_for: string;
	scope?: 'runtime' | 'build';
	notice?: string;
	restriction?: string;
	/** Keys of the entry's licence texts: SHA-256 of each text, lower-case hex. */
	texts: string[];
}

export interface CreditSection {
	id: string;
	label: string;
	entries: CreditEntry[];
}

export interface Skipped {
	manifest: string;
	why: string;
	what: string;
}

export interface Credits {
	schema: number;
	licenses: string[];
	skipped: Skipped[];
	sections: CreditSection[];
}

/** The licence-text file's table: key → where the text came from, and the text. */
export type LicenceTable = Record<string, { from: string; text: string }>;
