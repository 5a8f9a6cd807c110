// See https://svelte.dev/docs/kit/types#app.d.ts
import type { OrvikHost } from '$lib/api/host';

declare global {
	interface Window {
		__ORVIK_HOST__?: OrvikHost;
	}
}

export {};
