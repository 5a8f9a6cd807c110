export const answer = 42;
export function range(n) {
	return Array.from({ length: n }, (_, i) => i);
}
