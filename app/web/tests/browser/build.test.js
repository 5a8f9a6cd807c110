// The shape of the built page that the launcher embeds, and its error page.
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { describe, test } from 'node:test';
import { BUILD, openPage, served, until } from './harness.js';
import { ok, status } from './fixtures.js';

async function files(dir) {
	const out = [];
	for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
		if (entry.isFile()) out.push('/' + relative(BUILD, join(entry.parentPath ?? entry.path, entry.name)));
	}
	return out.sort();
}

describe('build output', () => {
	test('the shell document boots the router from absolute paths at the origin root', async () => {
		const html = await readFile(join(BUILD, 'index.html'), 'utf8');
		assert.match(html, /^<!doctype html>\s*<html lang="en">/);
		const head = html.slice(0, html.indexOf('</head>'));
		const order = [
			'<meta charset="utf-8" />',
			'<link rel="icon" href="/favicon.png" />',
			'<meta name="viewport" content="width=device-width, initial-scale=1" />',
			'<title>Orvik</title>',
			'rel="modulepreload"',
			'rel="stylesheet"',
		].map((needle) => head.indexOf(needle));
		assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `head order ${order}`);
		for (const [, href] of head.matchAll(/<link href="([^"]+)" rel="(?:modulepreload|stylesheet)">/g)) {
			assert.match(href, /^\/_app\/immutable\/(entry|chunks|nodes|assets)\/[^/]+\.(js|css)$/);
		}
		assert.match(html, /<body data-sveltekit-preload-data="hover">\s*<div style="display: contents">\s*<script>/);
		assert.match(html, /base: ""/);
	});

	test('the version record, the nodes, one stylesheet with the base first and its fonts beside it', async () => {
		const all = await files(BUILD);
		assert.match(await readFile(join(BUILD, '_app/version.json'), 'utf8'), /^\{"version":"\d+"\}$/);
		for (const node of [0, 1, 2]) assert.ok(all.some((f) => f.startsWith(`/_app/immutable/nodes/${node}.`)), `node ${node}`);
		assert.ok(all.every((f) => /^\/(index\.html|favicon\.png|_app\/version\.json|_app\/immutable\/(entry|nodes|chunks|assets)\/[\w.-]+)$/.test(f)), all.join('\n'));

		const sheets = all.filter((f) => f.endsWith('.css'));
		assert.equal(sheets.length, 1);
		assert.match(sheets[0], /^\/_app\/immutable\/assets\/0\.[\w-]{8}\.css$/);
		const css = await readFile(join(BUILD, sheets[0]), 'utf8');
		assert.ok(css.startsWith('/*! 98.css v0.1.21'), css.slice(0, 40));
		assert.ok(css.indexOf('.resize-edge') > css.indexOf('.title-bar-controls'), 'own rules after the base');
		const fonts = [...css.matchAll(/url\(([^)]+\.woff2?)\)/g)].map((m) => m[1]);
		assert.equal(fonts.length, 4);
		for (const font of fonts) {
			assert.match(font, /^\.\/ms_sans_serif(_bold)?\.[\w-]{8}\.woff2?$/);
			assert.ok(all.includes(join(dirname(sheets[0]), font)), font);
		}
	});

	test('nothing refers to the build machine or carries the test host', async () => {
		const here = dirname(BUILD);
		for (const file of await files(BUILD)) {
			const text = (await readFile(join(BUILD, file))).toString('latin1');
			assert.ok(!text.includes(here), `${file} names ${here}`);
			assert.ok(!text.includes('__ORVIK_MOCK__'), `${file} carries the mock host`);
		}
	});

	test('the page icon is a 128 × 128 RGBA PNG, 8 bits per channel, not interlaced', async () => {
		const png = await readFile(join(BUILD, 'favicon.png'));
		assert.equal(png.subarray(1, 4).toString(), 'PNG');
		assert.equal(png.subarray(12, 16).toString(), 'IHDR');
		assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25], png[28]], [128, 128, 8, 6, 0]);
	});
});

describe('error page', () => {
	// A page module that cannot load: the server answers it with the shell
	// document, as the launcher's scheme does for an unknown path.
	const brokenNode = (page) =>
		page.route(/\/_app\/immutable\/nodes\/2\.[\w-]+\.js$/, (route) =>
			route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><html></html>' }),
		);

	const cases = [
		['an address other than "/"', { path: '/index.html' }, ['H1:404', 'P:Not Found']],
		['the launcher page module fails to load', { prepare: brokenNode }, ['H1:500', 'P:Internal Error']],
	];
	for (const [name, options, shown] of cases) {
		test(`${name}: the status as a heading, the generic message below it, the error in the console, no reload`, async () => {
			const before = served().length;
			const p = await openPage({ on: { status: ok(status('signed_out')) } }, { ...options, mounted: false });
			try {
				await p.page.waitForSelector('h1');
				// The error page asks for the version record before it shows; a
				// different version would have reloaded the document instead.
				await until('version check', () => served().slice(before).includes('/_app/version.json'));
				await until('error in the console', () => p.consoleErrors.length > 0);
				assert.deepEqual(await p.page.$$eval('body h1, body p', (els) => els.map((e) => `${e.tagName}:${e.textContent}`)), shown);
				assert.equal(await p.page.locator('#desktop').count(), 0);
				assert.ok(p.consoleErrors.length > 0, 'the error is written to the console');
				// The version check finds the same version and leaves the document be.
				const requests = served().slice(before);
				assert.equal(requests.filter((r) => !r.startsWith('/_app/') && r !== '/favicon.png').length, 1, requests.join(' '));
			} finally {
				await p.page.unrouteAll();
				await p.close();
			}
		});
	}
});
