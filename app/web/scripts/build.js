// The page build (npm run build): the credits are generated from this
// machine's packages and the lock file, then Vite builds the page. If the
// build finds that other npm packages ship in the page than the credits say,
// it records them and fails; the credits are then generated again and the
// page built a second time, which must agree.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHIPPED_RECORD, WEB_ROOT, generate } from './credits/generate.js';

const record = () => {
	try {
		return readFileSync(SHIPPED_RECORD, 'utf8');
	} catch {
		return '';
	}
};

function attempt() {
	const credits = generate();
	for (const s of credits.skipped) console.warn(`credits: ${s.manifest} could not be read (${s.why}): ${s.what}`);
	const vite = join(WEB_ROOT, 'node_modules/vite/bin/vite.js');
	return spawnSync(process.execPath, [vite, 'build'], { cwd: WEB_ROOT, stdio: 'inherit' }).status ?? 1;
}

const before = record();
let status = attempt();
if (status !== 0 && record() !== before) {
	console.warn('credits: the packages shipped in the page changed; generating the credits again');
	status = attempt();
}
process.exit(status);
