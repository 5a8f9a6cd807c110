// The page's npm packages from its lock file, with their licence files, and
// the fonts the page ships inside them.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import { isLicenceFile, repositoryUrl } from './copyright.js';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

/**
 * Every installed package the lock file names. `shipped` holds the names of
 * the packages with files in the built page ("runtime"); the rest build it.
 */
export function collectWeb(webRoot, shipped) {
	const skipped = [];
	const entries = [];
	const texts = [];
	const lockPath = join(webRoot, 'package-lock.json');
	let lock;
	try {
		lock = readJson(lockPath);
	} catch (e) {
		return { entries, texts, skipped: [{ manifest: 'package-lock.json', why: e.code ?? e.message, what: 'every web package' }] };
	}
	for (const [path, record] of Object.entries(lock.packages ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
		if (!path.startsWith('node_modules/')) continue;
		const dir = join(webRoot, path);
		const name = record.name ?? path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
		if (!existsSync(dir)) {
			// Optional packages for other platforms are listed but never installed.
			if (!record.optional) skipped.push({ manifest: path, why: 'not installed', what: name });
			continue;
		}
		let pkg = {};
		try {
			pkg = readJson(join(dir, 'package.json'));
		} catch (e) {
			skipped.push({ manifest: `${path}/package.json`, why: e.code ?? e.message, what: `the homepage and description of ${name}` });
		}
		const scope = shipped.has(name) ? 'runtime' : 'build';
		const id = `npm:${path.slice('node_modules/'.length)}`;
		const description = (pkg.description ?? '').trim().replace(/\.$/, '');
		const doing = scope === 'runtime' ? 'ships in the page' : 'builds the page';
		entries.push({
			id,
			name,
			version: record.version ?? pkg.version ?? '',
			license: record.license ?? (typeof pkg.license === 'string' ? pkg.license : '') ?? '',
			homepage: typeof pkg.homepage === 'string' ? pkg.homepage : repositoryUrl(pkg.repository),
			used_for: description ? `${description.charAt(0).toUpperCase()}${description.slice(1)} — ${doing}.` : `${doing.charAt(0).toUpperCase()}${doing.slice(1)}.`,
			scope,
			texts: [],
		});
		for (const file of readdirSync(dir).filter(isLicenceFile).sort()) {
			try {
				texts.push({ entry: id, from: `${path.slice('node_modules/'.length)}/${file}`, text: readFileSync(join(dir, file), 'utf8') });
			} catch (e) {
				skipped.push({ manifest: `${path}/${file}`, why: e.code ?? e.message, what: `a licence text of ${name}` });
			}
		}
		if (!entries.at(-1).license) entries.at(-1).license = 'UNKNOWN';
	}
	return { entries, texts, skipped };
}

/**
 * The pixel fonts that 98.css ships, from the read-me and licence files that
 * come with each face: name, author, licence and its address.
 */
export function collectFonts(webRoot, shipped) {
	const entries = [];
	const texts = [];
	const skipped = [];
	if (!shipped.has('98.css')) return { entries, texts, skipped };
	const root = join(webRoot, 'node_modules/98.css/fonts/src');
	let faces = [];
	try {
		faces = readdirSync(root).sort();
	} catch (e) {
		return { entries, texts, skipped: [{ manifest: '98.css/fonts/src', why: e.code ?? e.message, what: 'the fonts of the page' }] };
	}
	for (const face of faces) {
		const from = (file) => `98.css/fonts/src/${face}/${file}`;
		let licence, readme;
		try {
			licence = readFileSync(join(root, face, 'license.txt'), 'utf8');
			readme = readFileSync(join(root, face, 'readme.txt'), 'utf8');
		} catch (e) {
			skipped.push({ manifest: from('license.txt'), why: e.code ?? e.message, what: `the font ${face}` });
			continue;
		}
		const terms = /FontStruction\s+“([^”]+)”\s*\((https?:\/\/[^)\s]+)\)\s*by\s+“([^”]+)”\s+is licensed\s+under an?\s+([^(]+?)\s*\((https?:\/\/[^)\s]+)\)/s.exec(licence);
		const cc = terms && /creativecommons\.org\/licenses\/([a-z-]+)\/(\d+\.\d+)/.exec(terms[5]);
		if (!terms || !cc) {
			skipped.push({ manifest: from('license.txt'), why: 'its terms are not in the expected wording', what: `the font ${face}` });
			continue;
		}
		const [, name, homepage, author, , licenseUrl] = terms;
		const id = `font:${basename(face)}`;
		entries.push({
			id,
			name,
			author,
			license: `CC-${cc[1].toUpperCase()}-${cc[2]}`,
			license_url: licenseUrl,
			homepage,
			used_for: `${/bold/i.test(name) ? 'The bold' : 'The regular'} face of the pixel font every text of the window is drawn in.`,
			notice: licence.trim().replace(/\s*\n\s*/g, ' '),
			texts: [],
		});
		texts.push({ entry: id, from: from('license.txt'), text: licence }, { entry: id, from: from('readme.txt'), text: readme });
	}
	return { entries, texts, skipped };
}
