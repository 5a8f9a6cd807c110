// The few Node interfaces the unit tests use (the page has no Node types).
declare module 'node:fs' {
	export function readFileSync(path: string | URL, encoding: 'utf8'): string;
}
declare module 'node:crypto' {
	interface Hash {
		update(data: string, encoding: 'utf8'): Hash;
		digest(encoding: 'hex'): string;
	}
	export function createHash(algorithm: 'sha256'): Hash;
}
