// Runs the page's browser tests against the built page (build/): a loopback
// static server, Debian's Chromium driven by playwright-core, and the mock
// host injected into every tab. Start it with
//   node --test-reporter=spec tests/browser/run.js
// (npm run test:browser); the exit status is non-zero when a test fails.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { BUILD, endScenario, guardScenario, startEnvironment, stopEnvironment } from './harness.js';

if (!existsSync(join(BUILD, 'index.html'))) {
	console.error(`browser tests: no built page in ${BUILD}; run "npm run build" first`);
	process.exit(1);
}

// The whole run, which takes a few minutes even on a loaded two-core machine,
// ends here at the latest, naming the scenario it was in. Chromium, a child of
// playwright-core, is ended with this process.
const RUN_LIMIT_MINUTES = 30;
let current = '(setting up)';
setTimeout(() => {
	console.error(`browser tests: the run did not end within ${RUN_LIMIT_MINUTES} minutes; stopped in "${current}"`);
	process.exit(1);
}, RUN_LIMIT_MINUTES * 60_000).unref();

// Starting Chromium on a loaded machine can take a while.
before(startEnvironment, { timeout: 180_000 });
after(stopEnvironment);
beforeEach((t) => {
	current = t.name;
	guardScenario(t);
});
afterEach(endScenario);

await import('./frame.test.js');
await import('./chrome.test.js');
await import('./build.test.js');
await import('./logs.test.js');
await import('./settings.test.js');
await import('./game.test.js');
await import('./play.test.js');
await import('./credits.test.js');
