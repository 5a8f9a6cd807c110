// The credits generator's readers: what it takes from CMake files, copyright
// files, package.json and module ids.
import { describe, expect, test } from 'vitest';
import { debianLicense, isLicenceFile, repositoryUrl } from '../../scripts/credits/copyright.js';
import { cmakeRequests } from '../../scripts/credits/native.js';
import { packageOf } from '../../scripts/credits/vite-plugin.js';

describe('cmakeRequests', () => {
	test('takes modules, packages and system paths, leaving test and benchmark blocks out', () => {
		const text = `
find_package(fmt REQUIRED)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40 gtk+-3.0>=3.24 libsoup-3.0)
# pkg_check_modules(OLD REQUIRED commented-out)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  if(UNIX)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
else()
  pkg_check_modules(ZSTD REQUIRED libzstd)
endif()
if(ZLV_BENCH)
  pkg_check_modules(B REQUIRED bench-only)
endif()
file(GLOB DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
`;
		expect(cmakeRequests(text)).toEqual({
			modules: ['webkit2gtk-4.1', 'gtk+-3.0', 'libsoup-3.0', 'libzstd'],
			packages: ['fmt'],
			paths: ['/usr/share/cargo/registry/blake3-*/c'],
		});
	});
});

describe('debianLicense', () => {
	const dep5 = (...blocks: string[]) => `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n${blocks.join('\n\n')}\n`;
	test.each([
		['one licence', dep5('Files: *\nCopyright: A\nLicense: MIT'), 'MIT'],
		['the licence of "*" first', dep5('Files: src/x.c\nLicense: Zlib', 'Files: *\nLicense: LGPL-2.1+\n text\n .\n more'), 'LGPL-2.1+ AND Zlib'],
		['a choice keeps its grouping', dep5('Files: *\nLicense: BSD-3-clause or GPL-2', 'Files: a\nLicense: Expat'), '(BSD-3-clause or GPL-2) AND Expat'],
		['an exception stays as written', dep5('Files: *\nLicense: GPL-3+ with Bison exception'), 'GPL-3+ with Bison exception'],
		['repeats once', dep5('Files: *\nLicense: MIT', 'Files: a\nLicense: MIT'), 'MIT'],
		['more than three are summed up', dep5(...['A', 'B', 'C', 'D', 'E'].map((l, i) => `Files: ${i ? l : '*'}\nLicense: ${l}`)), 'A AND 4 more'],
		['standalone licence paragraphs are texts, not licences', dep5('Files: *\nLicense: ISC', 'License: GPL-2\n full text'), 'ISC'],
		['free text naming common licences', 'See /usr/share/common-licenses/LGPL-2.1 and /usr/share/common-licenses/GPL-2.', 'LGPL-2.1 AND GPL-2'],
		['free text naming none', 'Permission to use, copy, modify is hereby granted.', 'See the licence text'],
	])('%s', (_, text, expected) => expect(debianLicense(text)).toBe(expected));
});

describe('npm package facts', () => {
	test.each([
		['LICENSE', true],
		['LICENSE.md', true],
		['license-MIT', true],
		['Licence.txt', true],
		['COPYING', true],
		['NOTICE', true],
		['licensed.js', false],
		['README.md', false],
	])('%s is a licence file: %s', (name, yes) => expect(isLicenceFile(name)).toBe(yes));

	test.each([
		['git+https://github.com/sveltejs/svelte.git', 'https://github.com/sveltejs/svelte'],
		[{ type: 'git', url: 'git://github.com/a/b.git' }, 'https://github.com/a/b'],
		['github:a/b', 'https://github.com/a/b'],
		['a/b', 'https://github.com/a/b'],
		['javascript:alert(1)', ''],
		[undefined, ''],
	])('repository %j is %s', (repo, url) => expect(repositoryUrl(repo)).toBe(url));

	test.each([
		['/w/node_modules/svelte/src/index.js', 'svelte'],
		['/w/node_modules/@sveltejs/kit/src/runtime/client.js?v=1', '@sveltejs/kit'],
		['/w/node_modules/a/node_modules/b/x.js', 'b'],
		['/w/src/lib/credits/index.ts', null],
		['\0virtual:x', null],
	])('module %s lies in %s', (id, pkg) => expect(packageOf(id)).toBe(pkg));
});
