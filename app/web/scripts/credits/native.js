// The Debian packages the launcher is built from, found from the build's own
// inputs: the pkg-config modules and CMake packages its CMake files ask for
// (test and benchmark parts left out), the system paths they name, every
// shared library those libraries load in turn, and the tools that build it.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { debianLicense } from './copyright.js';

const run = (cmd, args) => {
	const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
	if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
	return r;
};

// Commands and compiler parts the build runs; their packages are the tools.
const TOOL_COMMANDS = ['cmake', 'make', 'c++', 'cc', 'pkg-config', 'node', 'npm', 'flock', 'sh'];
const COMPILER_PROGRAMS = ['cc1plus', 'cc1', 'as', 'ld', 'collect2'];
const COMPILER_FILES = ['libstdc++.so', 'libgcc.a', 'libgcc_s.so', 'libc.so', 'crt1.o'];
// The demo world's servers and the fuzzers are tools of the project, not parts of the launcher.
const SKIP_DIRS = new Set(['tests', 'testing', 'bench', 'demo', 'fuzz', 'node_modules', '.git', '.svelte-kit']);
const CMAKE_CONFIG_DIRS = ['/usr/lib/x86_64-linux-gnu/cmake', '/usr/lib/cmake', '/usr/share/cmake', '/usr/share'];

/** The CMake files of the repository that build the launcher (not its tests or benchmarks). */
function cmakeFiles(root) {
	const out = [];
	const walk = (dir) => {
		for (const d of readdirSync(dir, { withFileTypes: true })) {
			if (d.isDirectory()) {
				if (!SKIP_DIRS.has(d.name) && !(dir === root && d.name.startsWith('build'))) walk(join(dir, d.name));
			} else if (d.name === 'CMakeLists.txt' || d.name.endsWith('.cmake')) out.push(join(dir, d.name));
		}
	};
	walk(root);
	return out.sort();
}

/**
 * What a CMake file asks of the system outside its test and benchmark
 * blocks: pkg-config modules, packages and absolute system paths.
 */
export function cmakeRequests(text) {
	const requests = { modules: [], packages: [], paths: [] };
	const stack = [];
	const testOnly = () => stack.some(Boolean);
	const commands = text.replace(/#[^\n]*/g, '').matchAll(/\b(\w+)\s*\(([^)]*)\)/g);
	for (const [, name, rawArgs] of commands) {
		const cmd = name.toLowerCase();
		const args = rawArgs.trim().split(/\s+/).filter(Boolean);
		if (cmd === 'if') stack.push(/BUILD_TESTING|ZLV_BENCH/.test(rawArgs));
		else if (cmd === 'elseif' || cmd === 'else') stack[stack.length - 1] = false;
		else if (cmd === 'endif') stack.pop();
		else if (testOnly()) continue;
		else if (cmd === 'pkg_check_modules') {
			const mods = args.slice(1).filter((a) => !/^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$/.test(a));
			requests.modules.push(...mods.map((m) => m.replace(/[<>=].*$/, '')));
		} else if (cmd === 'find_package') requests.packages.push(args[0]);
		if (!testOnly() && cmd !== 'if') {
			for (const a of args) if (/^\/usr\//.test(a)) requests.paths.push(a);
		}
	}
	return requests;
}

/** Expands "*" within path segments, as CMake's file(GLOB) does for these paths. */
function globPath(pattern) {
	let found = ['/'];
	for (const part of pattern.split('/').filter(Boolean)) {
		const next = [];
		for (const base of found) {
			if (!part.includes('*')) {
				if (existsSync(join(base, part))) next.push(join(base, part));
				continue;
			}
			const re = new RegExp(`^${part.split('*').map((s) => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
			let names = [];
			try {
				names = readdirSync(base);
			} catch {
				// not a folder
			}
			next.push(...names.filter((n) => re.test(n)).map((n) => join(base, n)));
		}
		found = next;
	}
	return found;
}

/** Which packages own each path; merged-/usr paths are also tried without "/usr". */
function owners(paths) {
	const result = new Map();
	const pending = [...new Set(paths)];
	const ask = (list) => {
		if (list.length === 0) return;
		const r = run('dpkg-query', ['-S', ...list]);
		for (const line of r.stdout.split('\n')) {
			const m = /^(.+?): (\/.*)$/.exec(line);
			if (!m || line.startsWith('diversion ')) continue;
			result.set(m[2], m[1].split(', ').map((p) => p.trim()));
		}
	};
	ask(pending);
	const retry = new Map();
	for (const p of pending) {
		if (result.has(p)) continue;
		const alt = p.startsWith('/usr/') ? p.slice(4) : `/usr${p}`;
		retry.set(alt, p);
	}
	ask([...retry.keys()]);
	const out = new Map();
	for (const p of pending) {
		const alt = [...retry].find(([, orig]) => orig === p)?.[0];
		const who = result.get(p) ?? (alt ? result.get(alt) : undefined);
		if (who) out.set(p, who);
	}
	return out;
}

/** The pkg-config modules asked for, with every module they require (one call per level). */
function moduleClosure(modules) {
	const seen = new Set();
	let level = [...new Set(modules)];
	while (level.length) {
		for (const m of level) seen.add(m);
		const r = run('pkg-config', ['--print-requires', '--print-requires-private', ...level]);
		if (r.status !== 0) throw new Error(`pkg-config ${level.join(' ')}: ${r.stderr.trim()}`);
		const next = r.stdout.split('\n').map((line) => line.trim().split(/\s+/)[0]);
		level = [...new Set(next.filter((m) => m && !seen.has(m)))];
	}
	return [...seen].sort();
}

/** The .pc file of each module, found along pkg-config's own search path. */
function pcFiles(modules) {
	const path = run('pkg-config', ['--variable', 'pc_path', 'pkg-config']).stdout.trim().split(':').filter(Boolean);
	const found = [];
	for (const m of modules) {
		const file = path.map((d) => join(d, `${m}.pc`)).find((f) => existsSync(f));
		if (file) found.push(file);
	}
	return found;
}

/** The shared-library files behind the -l options of the modules. */
function linkedLibraries(modules) {
	const r = run('pkg-config', ['--libs', ...modules]);
	if (r.status !== 0) throw new Error(`pkg-config --libs: ${r.stderr.trim()}`);
	const names = [...new Set(r.stdout.split(/\s+/).filter((a) => a.startsWith('-l')).map((a) => a.slice(2)))];
	return names.map((n) => compilerFile(`lib${n}.so`)).filter(Boolean);
}

function compilerFile(name) {
	const out = run('c++', [`-print-file-name=${name}`]).stdout.trim();
	return out && out !== name && existsSync(out) ? realpathOrSame(out, false) : null;
}

function compilerProgram(name) {
	const out = run('c++', [`-print-prog-name=${name}`]).stdout.trim();
	if (out.startsWith('/')) return existsSync(out) ? out : null;
	return which(out);
}

function which(cmd) {
	const r = run('sh', ['-c', 'command -v "$1"', 'sh', cmd]);
	const p = r.stdout.trim();
	return p.startsWith('/') ? p : null;
}

/** A path with its folder resolved; with `file`, the final symbolic link too. */
function realpathOrSame(p, file = true) {
	try {
		return file ? realpathSync(p) : join(realpathSync(dirname(p)), p.slice(dirname(p).length + 1));
	} catch {
		return p;
	}
}

/** Every library file `ldd` reports for the given libraries, themselves included. */
function loadedLibraries(files) {
	const all = new Set(files);
	if (files.length === 0) return [];
	const r = run('ldd', files);
	for (const line of r.stdout.split('\n')) {
		const m = /=>\s+(\/\S+)/.exec(line) ?? /^\s+(\/\S+)\s+\(0x/.exec(line);
		if (m) all.add(m[1]);
	}
	return [...all];
}

/** Files of a package that are shared libraries for the linker (lib*.so). */
function devLibraries(pkg) {
	const r = run('dpkg-query', ['-L', pkg]);
	return r.stdout.split('\n').filter((f) => /\/lib[^/]*\.so$/.test(f) && existsSync(f));
}

function packageFacts(pkgs) {
	const fields = ['Package', 'Architecture', 'Version', 'Homepage', 'binary:Summary'];
	const r = run('dpkg-query', ['-W', '-f', fields.map((f) => `\${${f}}`).join('\t') + '\n', ...pkgs]);
	const facts = new Map();
	for (const line of r.stdout.split('\n')) {
		if (!line) continue;
		const [name, arch, version, homepage, summary] = line.split('\t');
		facts.set(name, { arch, version, homepage, summary });
	}
	return facts;
}

const bare = (pkg) => pkg.replace(/:[a-z0-9]+$/, '');

/**
 * Collects the native packages: { entries, texts, skipped }, where each of
 * `texts` is { entry, from, text } for the caller to key and share.
 */
export function collectNativeUncached(repoRoot) {
	const skipped = [];
	const r = spawnSync('dpkg-query', ['--version'], { encoding: 'utf8' });
	if (r.error || r.status !== 0) {
		return {
			entries: [],
			texts: [],
			skipped: [{ manifest: 'the dpkg database', why: r.error?.message ?? 'dpkg-query failed', what: 'every native package' }],
		};
	}

	// scope per package: "runtime" wins over "build"; `how` says what the launcher does with it.
	const packages = new Map();
	const add = (pkg, scope, how) => {
		const name = bare(pkg);
		const known = packages.get(name);
		if (!known || (known.scope === 'build' && scope === 'runtime')) packages.set(name, { scope, how });
	};
	// Ownership is asked in batches: dpkg-query reads its whole file database per call.
	const queued = [];
	const ownedBy = (paths, what, scope, how) => queued.push(...paths.map((p) => ({ p, what, scope, how })));
	const flush = () => {
		const found = owners(queued.map((q) => q.p));
		for (const { p, what, scope, how } of queued.splice(0)) {
			const who = found.get(p);
			if (!who) skipped.push({ manifest: p, why: 'no installed package owns it', what });
			else for (const pkg of who) add(pkg, scope, how);
		}
	};

	const requests = { modules: [], packages: [], paths: [] };
	for (const file of cmakeFiles(repoRoot)) {
		const got = cmakeRequests(readFileSync(file, 'utf8'));
		for (const k of Object.keys(requests)) requests[k].push(...got[k]);
	}

	// pkg-config modules: their .pc files (build) and the libraries they link (runtime).
	const modules = moduleClosure([...new Set(requests.modules)]);
	ownedBy(pcFiles(modules), 'the development files of a library the launcher links', 'build', 'builds');
	const linked = linkedLibraries([...new Set(requests.modules)]);
	ownedBy(linked, 'the development files of a library the launcher links', 'build', 'builds');
	const runtimeFiles = linked.map((f) => realpathOrSame(f));

	// CMake packages: the config file's package builds it; its libraries run, a header-only one is compiled in.
	const configs = [...new Set(requests.packages)].flatMap((name) => {
		const config = CMAKE_CONFIG_DIRS.flatMap((d) =>
			[`${d}/${name}/${name}Config.cmake`, `${d}/${name}/${name.toLowerCase()}-config.cmake`, `${d}/${name}/${name}-config.cmake`],
		).find((f) => existsSync(f));
		// None: one of CMake's own modules (Threads, PkgConfig); cmake itself is listed.
		return config ? [[name, config]] : [];
	});
	const configOwners = owners(configs.map(([, c]) => c));
	for (const [name, config] of configs) {
		const who = configOwners.get(config);
		if (!who) {
			skipped.push({ manifest: config, why: 'no installed package owns it', what: `the package of ${name}` });
			continue;
		}
		for (const pkg of who) {
			const libs = devLibraries(pkg);
			if (libs.length === 0) add(pkg, 'runtime', 'compiled');
			else {
				add(pkg, 'build', 'builds');
				runtimeFiles.push(...libs.map((f) => realpathOrSame(f)));
			}
		}
	}

	// System sources compiled into the launcher (BLAKE3's C sources).
	for (const pattern of [...new Set(requests.paths)]) {
		const hits = globPath(pattern);
		if (hits.length === 0) skipped.push({ manifest: pattern, why: 'nothing matches it', what: 'the package of these sources' });
		else ownedBy(hits, 'the package of sources compiled into the launcher', 'runtime', 'compiled');
	}

	// Every library those libraries load, down to the C library.
	ownedBy(loadedLibraries([...new Set(runtimeFiles)]), 'the package of a library the launcher loads', 'runtime', 'links');

	// The tools and the compiler's own parts.
	const tools = [
		...TOOL_COMMANDS.map((c) => [c, which(c)]),
		...COMPILER_PROGRAMS.map((c) => [c, compilerProgram(c)]),
		...COMPILER_FILES.map((f) => [f, compilerFile(f)]),
	];
	for (const [what, path] of tools) {
		if (!path) skipped.push({ manifest: what, why: 'not found on this machine', what: `the package of ${what}` });
		// A command is owned where its links lead; a compiler file is the linker's name for it.
		else ownedBy([COMPILER_FILES.includes(what) ? path : realpathOrSame(path)], `the package of ${what}`, 'build', 'builds');
	}
	flush();

	const facts = packageFacts([...packages.keys()]);
	const entries = [];
	const texts = [];
	for (const [name, { scope, how }] of [...packages].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
		const f = facts.get(name);
		if (!f) {
			skipped.push({ manifest: `dpkg status of ${name}`, why: 'not installed', what: name });
			continue;
		}
		const copyright = `/usr/share/doc/${name}/copyright`;
		let text = null;
		try {
			text = readFileSync(copyright, 'utf8');
		} catch (e) {
			skipped.push({ manifest: copyright, why: e.code ?? String(e), what: `the licence text of ${name}` });
		}
		const doing = { links: 'linked by the launcher', compiled: 'compiled into the launcher', builds: 'builds the launcher' }[how];
		entries.push({
			id: `deb:${name}`,
			name,
			version: f.version,
			license: text === null ? 'Unknown (copyright file unreadable)' : debianLicense(text),
			homepage: f.homepage ?? '',
			used_for: `${f.summary.charAt(0).toUpperCase()}${f.summary.slice(1)} — ${doing}.`,
			scope,
			texts: [],
		});
		if (text !== null) texts.push({ entry: `deb:${name}`, from: `${name}/copyright`, text });
	}
	return { entries, texts, skipped };
}

/**
 * collectNativeUncached, reusing the last answer while nothing it reads can
 * have changed: the dpkg database, the CMake files, the search path for
 * commands and this generator's own code.
 */
export function collectNative(repoRoot, cacheDir) {
	const hash = createHash('sha256');
	try {
		const st = statSync('/var/lib/dpkg/status');
		hash.update(`dpkg ${st.size} ${st.mtimeMs}\n`);
	} catch {
		return collectNativeUncached(repoRoot);
	}
	hash.update(`PATH ${process.env.PATH}\n`);
	for (const file of [...cmakeFiles(repoRoot), ...['native.js', 'copyright.js'].map((f) => fileURLToPath(new URL(f, import.meta.url)))]) {
		hash.update(`${file}\n${readFileSync(file)}\n`);
	}
	const key = hash.digest('hex');
	const cache = join(cacheDir, 'native.json');
	try {
		const kept = JSON.parse(readFileSync(cache, 'utf8'));
		if (kept.key === key) return kept.result;
	} catch {
		// nothing kept yet
	}
	const result = collectNativeUncached(repoRoot);
	try {
		mkdirSync(cacheDir, { recursive: true });
		writeFileSync(cache, JSON.stringify({ key, result }));
	} catch {
		// a cache that cannot be written only costs time
	}
	return result;
}
