// Checks, while the page is built, that the credits call "runtime" exactly the
// npm packages whose files end up in the page. When they do not, the record
// the generator reads (web-shipped.json) is rewritten and the build fails, so
// scripts/build.js generates the credits again and builds once more.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { OUT_DIR, SHIPPED_RECORD } from './generate.js';

/** The npm package a module id lies in (the innermost node_modules), or null. */
export function packageOf(id) {
	const m = /.*node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id.replace(/\\/g, '/'));
	return m ? m[1] : null;
}

export default function creditsCheck() {
	return {
		name: 'orvik-credits-check',
		generateBundle(options, bundle) {
			const client = this.environment ? this.environment.name === 'client' : /output[/\\]client/.test(options.dir ?? '');
			if (!client) return;
			const shipped = new Set();
			for (const item of Object.values(bundle)) {
				if (item.type !== 'chunk') continue;
				for (const id of item.moduleIds ?? Object.keys(item.modules ?? {})) {
					const pkg = packageOf(id);
					if (pkg) shipped.add(pkg);
				}
			}
			const credits = JSON.parse(readFileSync(join(OUT_DIR, 'credits.json'), 'utf8'));
			const web = credits.sections.find((s) => s.id === 'web')?.entries ?? [];
			const claimed = new Set(web.filter((e) => e.scope === 'runtime').map((e) => e.name));
			const same = shipped.size === claimed.size && [...shipped].every((p) => claimed.has(p));
			if (same) return;
			writeFileSync(SHIPPED_RECORD, JSON.stringify({ packages: [...shipped].sort() }, null, '\t') + '\n');
			this.error(
				`credits: the page ships ${[...shipped].sort().join(', ')} but the credits name ${[...claimed].sort().join(', ') || 'none'} as shipped; ` +
					`${SHIPPED_RECORD} was updated, generate the credits again`,
			);
		},
	};
}
