import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import creditsCheck from './scripts/credits/vite-plugin.js';

// 98.css 0.1.21 writes its no-hover query as "(not(hover))", which the CSS
// minifier refuses (and browsers read as never matching); a space makes it the
// intended "not (hover)". Its source-map comment points at a file we do not ship.
function base98() {
	return {
		name: 'orvik-98css',
		enforce: /** @type {const} */ ('pre'),
		/** @param {string} code @param {string} id */
		transform(code, id) {
			if (!id.replace(/\?.*$/, '').endsWith('/98.css/dist/98.css')) return null;
			return {
				code: code.replace('@media (not(hover))', '@media (not (hover))').replace(/\/\*# sourceMappingURL=[^*]*\*\//, ''),
				map: null,
			};
		},
	};
}

export default defineConfig({
	plugins: [base98(), sveltekit(), creditsCheck()],
	test: {
		include: ['tests/unit/**/*.test.{js,ts}'],
		environment: 'node',
		// Limits for a test that hangs, far beyond what a loaded two-core machine needs.
		testTimeout: 60_000,
		hookTimeout: 60_000,
	},
});
