// The Credits tab against the built page: the counts, the filter, the
// build-time option, section jumps, licence texts and "Copy all". Expected
// figures come from the generated data, never from fixed numbers.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { BUILD, openPage, served } from './harness.js';
import { ok, status } from './fixtures.js';

const DATA = JSON.parse(readFileSync(new URL('../../src/lib/credits/generated/credits.json', import.meta.url), 'utf8'));
const ALL = DATA.sections.flatMap((s) => s.entries);
const RUNTIME = ALL.filter((e) => e.scope !== 'build');
const OWED = ALL.filter((e) => e.notice || e.restriction).length;
// The licence-text file: the one module of the build that is far larger than the rest.
const CHUNKS = join(BUILD, '_app/immutable/chunks');
const LICENCE_FILE = `/_app/immutable/chunks/${readdirSync(CHUNKS).sort((a, b) => statSync(join(CHUNKS, b)).size - statSync(join(CHUNKS, a)).size)[0]}`;

const PANEL = '.window[role=tabpanel]';
const PARAGRAPH = `${PANEL} .credits .pane > p.dim:first-child`;
const INDEX = `${PANEL} .credits .list button.row-btn`;
const squash = (t) => t.replace(/\s+/g, ' ').trim();
const counted = (n) => `${n} ${n === 1 ? 'component' : 'components'}`;

async function withCredits(fn) {
	const p = await openPage({ on: { status: ok(status('signed_out')) } });
	try {
		await p.idle();
		await p.page.click('a[href="#credits"]');
		await p.page.waitForSelector(`${PANEL} .credits`);
		await fn(p);
	} finally {
		await p.close();
	}
}

const paragraph = async (p) => squash(await p.page.textContent(PARAGRAPH));
const indexRows = (p) => p.page.$$eval(INDEX, (bs) => bs.map((b) => `${b.firstChild.textContent}|${b.querySelector('.dim').textContent}`));
const sections = (p) =>
	p.page.$$eval(`${PANEL} .credits .pane > details`, (ds) => ds.map((d) => `${d.id}|${d.open}|${d.querySelector('summary .dim').textContent}`));
const sectionOf = (id) => DATA.sections.find((s) => s.id === id);
const licenceFetches = () => served().filter((path) => path === LICENCE_FILE).length;

describe('Credits tab', () => {
	test('counts, index and sections follow the data; large sections start closed', () =>
		withCredits(async (p) => {
			assert.equal(
				await paragraph(p),
				`${counted(RUNTIME.length)} · ${OWED} ${OWED === 1 ? 'carries' : 'carry'} wording we are required to show. Full licence texts ship as NOTICE.txt beside the game.`,
			);
			assert.equal(await p.text(`${PARAGRAPH} span.mono`), 'NOTICE.txt');
			const shownIn = (s) => s.entries.filter((e) => e.scope !== 'build').length;
			assert.deepEqual(await indexRows(p), DATA.sections.map((s) => `${s.label}|${shownIn(s)}`));
			assert.deepEqual(
				await sections(p),
				DATA.sections.filter((s) => shownIn(s) > 0).map((s) => `sec-${s.id}|${s.entries.length <= 40}|${shownIn(s)}`),
			);
			assert.equal(await p.page.locator(`${PANEL} .credits p.error-text`).count(), DATA.skipped.length);
			// The native section lists the libraries the launcher is built from.
			const names = await p.page.$$eval('#sec-debian .entry .row.spread > span:first-child', (s) => s.map((x) => x.firstChild.textContent));
			for (const lib of ['libwebkit2gtk-4.1-0', 'libcurl4', 'libzstd1', 'libbrotli1', 'libfmt9', 'nlohmann-json3-dev', 'librust-blake3-dev', 'libc6']) {
				assert.ok(names.includes(lib), lib);
			}
		}));

	test('an entry shows name, version, licence and used-for; an empty homepage is plain text', () =>
		withCredits(async (p) => {
			const linked = ALL.find((e) => e.scope === 'runtime' && e.homepage && e.id.startsWith('deb:'));
			const plain = ALL.find((e) => e.scope === 'runtime' && !e.homepage);
			assert.ok(linked && plain, 'the data has both kinds');
			const read = (id) =>
				p.page.evaluate((name) => {
					const entry = [...document.querySelectorAll('.credits .entry')].find(
						(el) => el.querySelector('.row.spread > span:first-child').firstChild.textContent === name,
					);
					const a = entry.querySelector('.row.spread > span:first-child > a');
					return {
						link: a ? [a.getAttribute('href'), a.target, a.rel] : null,
						version: entry.querySelector('.row.spread span.dim.mono')?.textContent ?? null,
						lic: entry.querySelector('.lic').textContent,
						lines: [...entry.querySelectorAll(':scope > .dim')].map((d) => d.textContent),
					};
				}, id.name);
			assert.deepEqual(await read(linked), {
				link: [linked.homepage, '_blank', 'noreferrer'],
				version: linked.version,
				lic: linked.license,
				lines: [linked.used_for],
			});
			assert.deepEqual(await read(plain), { link: null, version: plain.version, lic: plain.license, lines: [plain.used_for] });
			// A font has its author line and its licence as a link, and its notice quoted.
			const font = sectionOf('font').entries[0];
			const fontEntry = p.page.locator('#sec-font .entry').first();
			assert.equal(await fontEntry.locator('.lic a').getAttribute('href'), font.license_url);
			assert.equal(await fontEntry.locator(':scope > .dim').first().textContent(), font.author);
			assert.equal(await fontEntry.locator('blockquote').textContent(), font.notice);
		}));

	test('the filter matches any case over name, author, licence and used-for; no match shows the note', () =>
		withCredits(async (p) => {
			const query = 'WebKit';
			const hits = RUNTIME.filter((e) =>
				[e.name, e.author ?? '', e.license, e.used_for].some((t) => t.toLowerCase().includes(query.toLowerCase())),
			);
			await p.page.fill('#cq', query);
			assert.match(await paragraph(p), new RegExp(`^${counted(hits.length)} · ${OWED} `));
			assert.equal(await p.page.locator(`${PANEL} .credits .entry`).count(), hits.length);

			await p.page.fill('#cq', 'zz-nothing-zz');
			assert.deepEqual(await sections(p), []);
			assert.deepEqual(await indexRows(p), DATA.sections.map((s) => `${s.label}|0`));
			assert.match(await paragraph(p), /^0 components · /);
			assert.equal(await p.text(`${PANEL} .credits .pane > p.dim:last-child`), 'Nothing matches “zz-nothing-zz”.');
		}));

	test('"build-time too" adds the build packages; count words agree with their number', () =>
		withCredits(async (p) => {
			await p.page.click('label[for=cb]');
			assert.match(await paragraph(p), new RegExp(`^${counted(ALL.length)} · `));
			const debian = sectionOf('debian');
			assert.ok((await indexRows(p)).includes(`${debian.label}|${debian.entries.length}`));
			const title = await p.page.getAttribute('label[for=cb]', 'title');
			assert.ok(title.startsWith('Packages that built the game but are not in it — '), title);

			// One entry alone reads "1 component".
			const one = ALL.find((e) => ALL.filter((x) => x.name.includes(e.name) || (x.author ?? '').includes(e.name) || x.license.includes(e.name) || x.used_for.includes(e.name)).length === 1);
			await p.page.fill('#cq', one.name);
			assert.match(await paragraph(p), /^1 component · /);
		}));

	test('a section jump opens a closed section and brings its heading to the top of the pane', () =>
		withCredits(async (p) => {
			assert.equal(await p.page.$eval('#sec-debian', (d) => d.open), false);
			await p.page.click(`${INDEX}:has-text("${sectionOf('debian').label}")`);
			await p.page.waitForFunction(() => document.querySelector('#sec-debian').open);
			const offset = await p.page.evaluate(() => {
				const pane = document.querySelector('.credits .pane');
				return Math.round(document.querySelector('#sec-debian').getBoundingClientRect().top - pane.getBoundingClientRect().top);
			});
			assert.ok(Math.abs(offset) <= 1, `heading ${offset}px from the pane's top`);
			assert.ok(await p.page.$eval('.credits .pane', (el) => el.scrollTop > 0));
		}));

	test('a shared licence text opens under every entry that lists it, loads once, and closes everywhere', async () => {
		const uses = new Map();
		for (const e of RUNTIME) for (const k of e.texts) uses.set(k, [...(uses.get(k) ?? []), e]);
		// A text shared by entries of the open font section, or else any shared one.
		const [key, sharers] = [...uses].find(([, es]) => es.length > 1 && es.every((e) => e.id.startsWith('font:'))) ?? [...uses].find(([, es]) => es.length > 1);
		const section = DATA.sections.find((s) => s.entries.some((e) => e.id === sharers[0].id));
		const fetchedBefore = licenceFetches();
		await withCredits(async (p) => {
			assert.equal(licenceFetches(), fetchedBefore, 'nothing fetched before a text is opened');
			await p.page.click(`${INDEX}:has-text("${section.label}")`);
			const toggles = p.page.locator(`#sec-${section.id} button.linkish`);
			const entryOf = (e) => p.page.locator(`#sec-${section.id} .entry`).filter({ hasText: e.used_for });
			await entryOf(sharers[0]).locator('button.linkish').first().click();
			await p.page.waitForSelector(`#sec-${section.id} pre`);
			const texts = await p.page.$$eval(`${PANEL} .credits pre`, (ps) => ps.map((x) => x.textContent));
			assert.ok(texts.length >= sharers.length);
			const expected = readFileSync(new URL(`../../src/lib/credits/generated/licences.js`, import.meta.url), 'utf8');
			assert.ok(expected.includes(JSON.stringify(texts[0]).slice(1, 200)), 'the text shown is the stored one');
			assert.equal(await p.page.locator(`${PANEL} .credits pre *`).count(), 0, 'texts are text, not markup');
			for (const e of sharers) assert.match(await entryOf(e).textContent(), /▾ licence text/);
			assert.equal(licenceFetches(), fetchedBefore + 1);

			await entryOf(sharers.at(-1)).locator('button.linkish:has-text("▾")').first().click();
			for (const e of sharers) assert.doesNotMatch(await entryOf(e).textContent(), /▾ licence text/);
			assert.ok((await toggles.count()) > 0);

			// Leaving and coming back starts afresh, but the table is kept.
			await p.page.click('a[href="#play"]');
			await p.page.click('a[href="#credits"]');
			assert.equal(await p.page.inputValue('#cq'), '');
			assert.equal(await p.page.locator(`${PANEL} .credits pre`).count(), 0);
			await p.page.click(`${INDEX}:has-text("${section.label}")`);
			await entryOf(sharers[0]).locator('button.linkish').first().click();
			await p.page.waitForSelector(`#sec-${section.id} pre`);
			assert.equal(licenceFetches(), fetchedBefore + 1);
		});
	});

	test('Copy all puts the same notices on the clipboard whatever the filter', () =>
		withCredits(async (p) => {
			await p.page.evaluate(() => {
				window.__copied = [];
				Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => void window.__copied.push(t) } });
			});
			await p.page.click('button:text-is("Copy all")');
			await p.page.fill('#cq', 'zz-nothing-zz');
			await p.page.click('label[for=cb]');
			await p.page.click('button:text-is("Copy all")');
			await p.page.waitForFunction(() => window.__copied.length === 2);
			const [first, second] = await p.page.evaluate(() => window.__copied);
			assert.equal(first, second);
			assert.ok(first.startsWith('Orvik — third-party notices\n\n'));
			assert.ok(first.endsWith('\n'));
			if (OWED > 0) assert.ok(first.includes('\nREQUIRED ATTRIBUTIONS AND RESTRICTIONS\n\n'));
			for (const s of DATA.sections) assert.ok(first.includes(`\n\n${s.label.toUpperCase()}\n\n`), s.label);
			const webkit = ALL.find((e) => e.name === 'libwebkit2gtk-4.1-dev');
			assert.ok(first.includes(`\n  ${webkit.name} ${webkit.version} [${webkit.license}]\n`), 'build packages are listed too');
			assert.equal(first.split('\n').filter((l) => l.startsWith('  ')).length, ALL.length);
		}));
});

describe('Credits tab: sections', () => {
	test('a section opened or closed by its summary keeps that state while the filter hides it', () =>
		withCredits(async (p) => {
			const open = (id) => p.page.$eval(`#sec-${id}`, (d) => d.open);
			assert.deepEqual([await open('font'), await open('debian')], [true, false]);
			await p.page.click('#sec-font > summary');
			await p.page.click('#sec-debian > summary');
			await p.page.waitForFunction(() => document.querySelector('#sec-debian').open && !document.querySelector('#sec-font').open);
			await p.page.fill('#cq', 'zz-nothing-zz');
			assert.equal(await p.page.locator(`${PANEL} .credits .pane > details`).count(), 0);
			await p.page.fill('#cq', '');
			assert.deepEqual([await open('font'), await open('debian')], [false, true]);
		}));

	test('a jump to a section the filter hides scrolls nothing but opens it for when it shows again', () =>
		withCredits(async (p) => {
			await p.page.fill('#cq', 'zz-nothing-zz');
			await p.page.click(`${INDEX}:has-text("${sectionOf('debian').label}")`);
			assert.equal(await p.page.$eval('.credits .pane', (el) => el.scrollTop), 0);
			await p.page.fill('#cq', '');
			assert.equal(await p.page.$eval('#sec-debian', (d) => d.open), true);
		}));
});
