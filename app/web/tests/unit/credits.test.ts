import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { asText, credits, entries, licenseText, owed } from '$lib/credits';
import licences from '$lib/credits/generated/licences.js';
import {
	counted,
	entriesOf,
	inScope,
	isOwed,
	linkable,
	makeLicenseText,
	matches,
	noticesText,
	owedOf,
} from '$lib/credits/logic';
import type { CreditEntry, Credits } from '$lib/credits';

const entry = (over: Partial<CreditEntry> & { id: string; name: string }): CreditEntry => ({
	license: 'MIT',
	homepage: '',
	used_for: 'Does a thing.',
	texts: [],
	...over,
});

// A small world of its own: a data section with one owed entry of each kind,
// and packages with and without version, author and build scope.
const FIXTURE: Credits = {
	schema: 1,
	licenses: ['CC-BY-4.0', 'MIT', 'ODbL-1.0'],
	skipped: [],
	sections: [
		{
			id: 'data',
			label: 'World data',
			entries: [
				entry({ id: 'd1', name: 'Coastlines', author: 'Sea Survey', license: 'ODbL-1.0', notice: 'Contains data\nfrom the survey.' }),
				entry({ id: 'd2', name: 'Heights', license: 'CC-BY-4.0', restriction: 'Not for navigation.' }),
				entry({ id: 'd3', name: 'Rivers', author: 'River Lab', license: 'CC-BY-4.0', notice: 'Rivers by River Lab.', restriction: 'No resale.' }),
				entry({ id: 'd4', name: 'Plain', author: '', license: 'MIT', notice: '' }),
			],
		},
		{
			id: 'pkgs',
			label: 'Straße packages',
			entries: [
				entry({ id: 'p1', name: 'libzeta', version: '1.2', license: 'MIT', used_for: 'Zips things.', scope: 'runtime' }),
				entry({ id: 'p2', name: 'cc-tool', version: '', license: 'GPL-3+', used_for: 'Builds the launcher.', scope: 'build' }),
			],
		},
	],
};

describe('entries and owed', () => {
	test('entries run through the sections in order', () =>
		expect(entriesOf(FIXTURE).map((e) => e.id)).toEqual(['d1', 'd2', 'd3', 'd4', 'p1', 'p2']));

	test.each<[string, Partial<CreditEntry>, boolean]>([
		['a notice', { notice: 'x' }, true],
		['a restriction', { restriction: 'x' }, true],
		['both', { notice: 'x', restriction: 'y' }, true],
		['empty texts', { notice: '', restriction: '' }, false],
		['neither', {}, false],
	])('an entry with %s is owed: %s', (_, over, owedToo) => expect(isOwed(entry({ id: 'x', name: 'x', ...over }))).toBe(owedToo));

	test('owed counts entries, not notices', () => expect(owedOf(entriesOf(FIXTURE))).toBe(3));
});

describe('matches', () => {
	const e = entry({ id: 'x', name: 'LibFoo', author: 'Ann Bell', license: 'Apache-2.0 OR MIT', used_for: 'Reads PNG files.' });
	test.each<[string, CreditEntry, string, boolean]>([
		['the empty query', e, '', true],
		['the name in any case', e, 'libfoo', true],
		['the author', e, 'bell', true],
		['the licence', e, 'or mit', true],
		['the used-for text', e, 'PNG', true],
		['no field', e, 'zlib', false],
		['a blank, which is a character', e, ' ', true],
		['a blank where no field has one', entry({ id: 'y', name: 'a', license: 'b', used_for: 'c' }), ' ', false],
		['no author: nothing to search', entry({ id: 'y', name: 'a', license: 'b', used_for: 'c' }), 'undefined', false],
		['an untrimmed query', e, ' libfoo', false],
	])('%s', (_, en, q, want) => expect(matches(en, q)).toBe(want));

	test('the build scope is shown only with the option; no scope always', () => {
		const [runtime, build] = FIXTURE.sections[1].entries;
		const plain = FIXTURE.sections[0].entries[0];
		expect([inScope(runtime, false), inScope(build, false), inScope(plain, false)]).toEqual([true, false, true]);
		expect([inScope(runtime, true), inScope(build, true), inScope(plain, true)]).toEqual([true, true, true]);
	});
});

describe('licenseText', () => {
	const table = { ['a'.repeat(64)]: { from: 'pkg/LICENSE', text: 'Permission is granted.' } };

	test('loads the file once, gives texts and the empty text for an unknown key', async () => {
		let loads = 0;
		const text = makeLicenseText(async () => (loads++, { default: table }));
		expect(await text('a'.repeat(64))).toBe('Permission is granted.');
		expect(await text('b'.repeat(64))).toBe('');
		expect(await text('toString')).toBe('');
		expect(loads).toBe(1);
	});

	test('a failed load is not kept: the next call loads again', async () => {
		const answers = [() => Promise.reject(new Error('offline')), () => Promise.resolve({ default: table })];
		let loads = 0;
		const text = makeLicenseText(() => answers[loads++]());
		await expect(text('a'.repeat(64))).rejects.toThrow('offline');
		expect(await text('a'.repeat(64))).toBe('Permission is granted.');
		expect(loads).toBe(2);
	});
});

describe('asText', () => {
	test('heading, the owed block, then every section with all its entries', () =>
		expect(noticesText(FIXTURE)).toBe(
			[
				'Orvik — third-party notices',
				'',
				'REQUIRED ATTRIBUTIONS AND RESTRICTIONS',
				'',
				'Coastlines — Sea Survey [ODbL-1.0]',
				'',
				'Contains data\nfrom the survey.',
				'',
				'Heights —  [CC-BY-4.0]',
				'',
				'RESTRICTION: Not for navigation.',
				'',
				'Rivers — River Lab [CC-BY-4.0]',
				'',
				'Rivers by River Lab.',
				'',
				'RESTRICTION: No resale.',
				'',
				'',
				'WORLD DATA',
				'',
				'  Coastlines — Sea Survey [ODbL-1.0]',
				'  Heights [CC-BY-4.0]',
				'  Rivers — River Lab [CC-BY-4.0]',
				'  Plain [MIT]',
				'',
				'STRASSE PACKAGES',
				'',
				'  libzeta 1.2 [MIT]',
				'  cc-tool [GPL-3+]',
				'',
			].join('\n'),
		));

	test('with nothing owed, two empty lines follow the heading', () => {
		const plain: Credits = { ...FIXTURE, sections: [FIXTURE.sections[1]] };
		expect(noticesText(plain)).toBe(
			'Orvik — third-party notices\n\n\nSTRASSE PACKAGES\n\n  libzeta 1.2 [MIT]\n  cc-tool [GPL-3+]\n',
		);
	});

	test('the module gives the notices of this build', async () => expect(await asText()).toBe(noticesText(credits)));
});

describe('page helpers', () => {
	test.each([
		[0, '0 components'],
		[1, '1 component'],
		[2, '2 components'],
	])('%i reads "%s"', (n, text) => expect(counted(n, 'component', 'components')).toBe(text));

	test.each<[string | undefined, boolean]>([
		['https://example.org/x', true],
		['HTTP://example.org', true],
		['', false],
		[undefined, false],
		['javascript:alert(1)', false],
		['//example.org', false],
		['data:text/html,x', false],
	])('%s is linkable: %s', (url, ok) => expect(linkable(url)).toBe(ok));
});

// The generated data of this build: its structure and invariants, and that it
// names what the launcher is really built from. Figures come from the data.
describe('the generated credits', () => {
	const keys = Object.keys(licences);
	const sha = (t: string) => createHash('sha256').update(t, 'utf8').digest('hex');

	test('structure: schema, unique ids, section order, known keys and scopes', () => {
		expect(credits.schema).toBe(1);
		const order = ['data', 'sound', 'font', 'art', 'runtime', 'tool', 'debian', 'web'];
		const ids = credits.sections.map((s) => s.id);
		expect(ids).toEqual(order.filter((id) => ids.includes(id)));
		for (const s of credits.sections) expect(s.entries.length).toBeGreaterThan(0);
		expect(new Set(entries.map((e) => e.id)).size).toBe(entries.length);
		const allowed = new Set(['id', 'name', 'version', 'author', 'license', 'license_url', 'homepage', 'used_for', 'scope', 'notice', 'restriction', 'texts']);
		for (const e of entries) {
			for (const k of Object.keys(e)) expect(allowed.has(k), `${e.id}: ${k}`).toBe(true);
			for (const k of ['id', 'name', 'license', 'used_for'] as const) expect(e[k], `${e.id}: ${k}`).not.toBe('');
			expect(typeof e.homepage).toBe('string');
			if (e.scope !== undefined) expect(['runtime', 'build']).toContain(e.scope);
		}
		for (const s of credits.skipped) expect(Object.keys(s).sort()).toEqual(['manifest', 'what', 'why']);
	});

	test('software packages carry version and scope; the rest carry an author', () => {
		for (const s of credits.sections) {
			const software = s.id === 'debian' || s.id === 'web';
			for (const e of s.entries) {
				if (software) expect([e.version, e.scope].every((v) => typeof v === 'string' && v !== ''), e.id).toBe(true);
				else expect(e.author, e.id).toBeTruthy();
			}
		}
	});

	test('licences: sorted, distinct, exactly those the entries use', () => {
		expect(credits.licenses).toEqual([...new Set(entries.map((e) => e.license))].sort());
	});

	test('licence texts: keyed by their SHA-256, ascending, shared, every listed key present', () => {
		expect(keys).toEqual([...keys].sort());
		for (const k of keys) {
			expect(k).toMatch(/^[0-9a-f]{64}$/);
			expect(sha(licences[k].text)).toBe(k);
			expect(licences[k].from).toMatch(/^[^/].*\/[^/]+$/);
		}
		const listed = new Set(entries.flatMap((e) => e.texts));
		for (const e of entries) expect(new Set(e.texts).size, e.id).toBe(e.texts.length);
		expect([...listed].sort()).toEqual(keys);
	});

	test('the module agrees with the data: entries in order, owed counted', async () => {
		expect(entries).toEqual(credits.sections.flatMap((s) => s.entries));
		expect(owed).toBe(entries.filter((e) => Boolean(e.notice) || Boolean(e.restriction)).length);
		const key = entries.find((e) => e.texts.length > 0)!.texts[0];
		expect(await licenseText(key)).toBe(licences[key].text);
	});

	test('the native packages are those the launcher links and builds with', () => {
		const debian = credits.sections.find((s) => s.id === 'debian');
		expect(debian, `skipped: ${JSON.stringify(credits.skipped)}`).toBeDefined();
		const scopes = new Map(debian!.entries.map((e) => [e.name, e.scope]));
		for (const name of ['libwebkit2gtk-4.1-0', 'libjavascriptcoregtk-4.1-0', 'libgtk-3-0', 'libglib2.0-0', 'libsoup-3.0-0', 'libcurl4', 'libzstd1', 'libbrotli1', 'libfmt9', 'libstdc++6', 'libc6']) {
			expect(scopes.get(name), name).toBe('runtime');
		}
		// Header-only or source packages compiled into the launcher run with it.
		for (const name of ['nlohmann-json3-dev', 'librust-blake3-dev']) expect(scopes.get(name), name).toBe('runtime');
		for (const name of ['libwebkit2gtk-4.1-dev', 'libcurl4-openssl-dev', 'libzstd-dev', 'libbrotli-dev', 'libfmt-dev', 'cmake', 'libstdc++-12-dev']) {
			expect(scopes.get(name), name).toBe('build');
		}
		// Test-only packages are not part of the launcher.
		for (const name of ['libgtest-dev', 'libcpp-httplib-dev']) expect(scopes.has(name), name).toBe(false);
		const webkit = debian!.entries.find((e) => e.name === 'libwebkit2gtk-4.1-0')!;
		// The text is the package's copyright file, shared with packages of the same source.
		expect(licences[webkit.texts[0]].text).toBe(readFileSync('/usr/share/doc/libwebkit2gtk-4.1-0/copyright', 'utf8'));
		expect(licences[webkit.texts[0]].from).toMatch(/^lib(webkit2|javascriptcore)gtk-4\.1-[0-9a-z]+\/copyright$/);
	});

	test('the web packages are the lock file\'s, runtime exactly for what the page ships', () => {
		const lock = JSON.parse(readFileSync(new URL('../../package-lock.json', import.meta.url), 'utf8'));
		const shipped = JSON.parse(readFileSync(new URL('../../scripts/credits/web-shipped.json', import.meta.url), 'utf8'));
		const web = credits.sections.find((s) => s.id === 'web')!.entries;
		expect(web.filter((e) => e.scope === 'runtime').map((e) => e.name).sort()).toEqual(shipped.packages);
		for (const e of web) {
			const record = lock.packages[`node_modules/${e.id.slice('npm:'.length)}`];
			expect(record?.version, e.id).toBe(e.version);
		}
		expect(shipped.packages).toEqual(expect.arrayContaining(['svelte', '@sveltejs/kit', '98.css']));
	});

	test('the fonts are the two pixel faces the page ships, with their author and licence', () => {
		const fonts = credits.sections.find((s) => s.id === 'font')!.entries;
		expect(fonts.map((e) => [e.name, e.author, e.license])).toEqual([
			['MS Sans Serif', 'lou', 'CC-BY-SA-3.0'],
			['MS Sans Serif Bold', 'lou', 'CC-BY-SA-3.0'],
		]);
		for (const e of fonts) expect(isOwed(e)).toBe(true);
	});
});
