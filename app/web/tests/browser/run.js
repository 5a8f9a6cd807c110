// Runs the page's browser tests against the built page (build/): a loopback
// static server, Debian's Chromium driven by playwright-core, and the mock
// host injected into every tab. Start it with
//   node --test-reporter=spec tests/browser/run.js
// (npm run test:browser); the exit status is non-zero when a test fails.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { BUILD, startEnvironment, stopEnvironment } from './harness.js';

if (!existsSync(join(BUILD, 'index.html'))) {
	console.error(`browser tests: no built page in ${BUILD}; run "npm run build" first`);
	process.exit(1);
}

before(startEnvironment, { timeout: 30000 });
after(stopEnvironment);

await import('./frame.test.js');
await import('./chrome.test.js');
await import('./build.test.js');
await import('./logs.test.js');
await import('./settings.test.js');
await import('./game.test.js');
await import('./play.test.js');
await import('./credits.test.js');
