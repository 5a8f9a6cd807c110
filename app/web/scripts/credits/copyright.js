// Reading licence facts out of the texts that ship with a package: Debian
// copyright files (machine-readable or free text) and npm licence files.

/** Splits a machine-readable copyright file into paragraphs of fields. */
export function paragraphs(text) {
	const out = [];
	let fields = null;
	let last = null;
	for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
		if (line.trim() === '') {
			if (fields) out.push(fields);
			fields = null;
			last = null;
			continue;
		}
		if (/^[ \t]/.test(line)) {
			if (fields && last) fields[last] += '\n' + line;
			continue;
		}
		const m = /^([A-Za-z][A-Za-z0-9-]*):\s?(.*)$/.exec(line);
		if (!m) continue;
		fields ??= {};
		last = m[1].toLowerCase();
		fields[last] = m[2];
	}
	if (fields) out.push(fields);
	return out;
}

const isMachineReadable = (text) => /^Format:\s*\S/m.test(text.slice(0, 400)) && /^Files:/m.test(text);

/** A compound licence name written inside a larger expression keeps its grouping. */
const grouped = (name) => (/\s(or|and|with)\s/i.test(name) && !/\swith\s/i.test(name) ? `(${name})` : name);

/**
 * The licence expression of a Debian copyright file: the licences of its
 * "Files" paragraphs, the one for "*" first; more than three are summed up.
 * A free-text file gives the common licences it points at, or a plain note.
 */
export function debianLicense(text) {
	let names = [];
	if (isMachineReadable(text)) {
		const files = paragraphs(text).filter((p) => 'files' in p && 'license' in p);
		files.sort((a, b) => Number(b.files.trim() === '*') - Number(a.files.trim() === '*'));
		names = files.map((p) => p.license.split('\n')[0].trim()).filter(Boolean);
	} else {
		names = [...text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9.+_-]*[A-Za-z0-9+])/g)].map((m) => m[1]);
	}
	names = [...new Set(names)];
	if (names.length === 0) return 'See the licence text';
	if (names.length === 1) return names[0];
	if (names.length <= 3) return names.map(grouped).join(' AND ');
	return `${grouped(names[0])} AND ${names.length - 1} more`;
}

/** File names that hold an npm package's licence or notice texts. */
export const isLicenceFile = (name) => /^(licen[cs]e|copying|notice)([.\-_].*)?$/i.test(name);

/** A repository field of package.json as a web address, or the empty text. */
export function repositoryUrl(repository) {
	const raw = typeof repository === 'string' ? repository : repository?.url;
	if (!raw) return '';
	let url = raw.replace(/^git\+/, '').replace(/\.git$/, '');
	if (/^github:/.test(url)) url = `https://github.com/${url.slice(7)}`;
	else if (/^[\w.-]+\/[\w.-]+$/.test(url)) url = `https://github.com/${url}`;
	url = url.replace(/^git:\/\//, 'https://').replace(/^ssh:\/\/git@/, 'https://');
	return /^https?:\/\//.test(url) ? url : '';
}
