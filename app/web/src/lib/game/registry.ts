// The console-variable registry as the page reads it, and the three checks the
// Game tab runs against it. All pure: no state, nothing changed.

export type VarKind = 'bool' | 'int' | 'float' | 'enum' | 'nums' | 'list';

/** One entry of the registry document's "vars". */
export interface VarRecord {
	name: string;
	/** One of `VarKind`; any other text gets no remark, choices or hint. */
	kind: string;
	default: string | null;
	min: number | null;
	max: number | null;
	values: string[];
	arity: number;
	readable: boolean;
	wraps: boolean;
	help: string;
}

/** The whole value of a "list" variable that binds no key; any letter case. */
export const NONE = 'none';

export const isNone = (text: string) => text.trim().toLowerCase() === NONE;

/** Items of a value: cut at runs of white space, empty pieces dropped. */
export const items = (text: string) => text.split(/\s+/).filter((s) => s !== '');

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const PREFIXED = /^0(?:[xX][0-9a-fA-F]+|[oO][0-7]+|[bB][01]+)$/;

/** Shortest decimal form: 2048.0 → "2048", 0.0004 → "0.0004", 1e-7 → "0.0000001". */
export function fmtNum(n: number): string {
	const s = String(n);
	// String() switches to exponent form below 1e-6 and from 1e21 on.
	const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(s);
	if (!m) return s;
	const [, sign, lead, frac = '', exp] = m;
	const e = Number(exp);
	if (e < 0) return `${sign}0.${'0'.repeat(-e - 1)}${lead}${frac}`;
	return `${sign}${lead}${frac}${'0'.repeat(e - frac.length)}`;
}

function clampRemark(rec: VarRecord, n: number): string {
	// A wrapping variable comes back round rather than stopping at the bound.
	const how = rec.wraps ? 'wraps' : 'clamps';
	if (rec.min !== null && n < rec.min) return `below ${fmtNum(rec.min)} — the game ${how} it`;
	if (rec.max !== null && n > rec.max) return `above ${fmtNum(rec.max)} — the game ${how} it`;
	return '';
}

function checkNumber(rec: VarRecord, v: string): string {
	const decimal = DECIMAL.test(v);
	if (!decimal && !PREFIXED.test(v)) return 'a number';
	const n = Number(v);
	if (!Number.isFinite(n)) return 'a number';
	// The game reads an "int" as a plain decimal whole number: a fraction or a
	// prefixed form would not come out as written.
	if (rec.kind === 'int' && (!decimal || !Number.isInteger(n))) return 'a whole decimal number';
	return clampRemark(rec, n);
}

/** A short lower-case remark on a value, or "" when there is nothing to say. */
export function checkValue(rec: VarRecord | null | undefined, value: string): string {
	const v = value.trim();
	if (!rec || v === '') return '';
	switch (rec.kind) {
		case 'bool':
			return v === 'true' || v === 'false' ? '' : 'the game reads this as true or false';
		case 'enum': {
			const lower = v.toLowerCase();
			return rec.values.some((w) => w.toLowerCase() === lower) ? '' : `one of ${rec.values.join(', ')}`;
		}
		case 'int':
		case 'float':
			return checkNumber(rec, v);
		case 'nums': {
			const count = items(v).length;
			return count === rec.arity ? '' : `${rec.arity} numbers, space-separated — got ${count}`;
		}
		case 'list': {
			if (isNone(v)) return '';
			const keys = items(v);
			if (keys.length > rec.arity) return `at most ${rec.arity} — got ${keys.length}`;
			const known = new Set(rec.values.map((w) => w.toLowerCase()));
			const bad = keys.filter((k) => !known.has(k.toLowerCase()));
			return bad.length ? `${bad.join(', ')} — not something this accepts` : '';
		}
		default:
			return '';
	}
}

/** The fixed choices of a value, in registry order, or null when it has none. */
export function valueChoices(rec: VarRecord | null | undefined): string[] | null {
	if (!rec) return null;
	if (rec.kind === 'bool') return ['true', 'false'];
	if (rec.kind === 'enum') return [...rec.values];
	return null;
}

/** A short hint of the accepted range, possibly empty. */
export function rangeHint(rec: VarRecord | null | undefined): string {
	if (!rec) return '';
	switch (rec.kind) {
		case 'int':
		case 'float':
			if (rec.min === null || rec.max === null) return '';
			return `${fmtNum(rec.min)}…${fmtNum(rec.max)}${rec.wraps ? ')' : ''}`;
		case 'nums':
			return `${rec.arity} numbers`;
		case 'list':
			return `up to ${rec.arity}, or ${NONE}`;
		default:
			return '';
	}
}
