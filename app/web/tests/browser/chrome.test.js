// The window chrome, tab strip, status bar and look, against the mock host.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, served, showsPanel } from './harness.js';
import { ok, status } from './fixtures.js';

const signedOut = { on: { status: ok(status('signed_out')) } };
const FIELDS = '.status-bar > .status-bar-field';

async function withPage(script, fn) {
	const p = await openPage(script);
	try {
		await p.idle();
		await fn(p);
	} finally {
		await p.close();
	}
}

/** The centre of an element, or a point at an offset from its top-left corner. */
async function point(page, selector, at) {
	const box = await page.locator(selector).boundingBox();
	assert.ok(box, `${selector} is on screen`);
	return at ? { x: box.x + at.x, y: box.y + at.y } : { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function press(page, { x, y }, button = 'left', clickCount = 1) {
	await page.mouse.move(x, y);
	await page.mouse.down({ button, clickCount });
	await page.mouse.up({ button, clickCount });
}

describe('element tree', () => {
	test('strips, window, title bar, tab strip, tab panel and status bar in document order', () =>
		withPage(signedOut, async (p) => {
			const tree = await p.page.evaluate(() => {
				const root = document.querySelector('#desktop').parentElement;
				const strips = [...root.children].filter((e) => e.classList.contains('resize-edge'));
				const win = document.querySelector('#desktop > .window');
				const [titleBar, body, statusBar] = win.children;
				const [text, controls] = titleBar.children;
				const [tablist, panel] = body.children;
				return {
					strips: strips.map((e) => `${e.className}|${e.getAttribute('role')}`),
					stripsBeforeDesktop: strips.every((e) => e.compareDocumentPosition(document.querySelector('#desktop')) & 4),
					windowChildren: win.children.length,
					titleBar: [titleBar.className, titleBar.getAttribute('data-orvik-drag-region')],
					text: [text.className, text.getAttribute('data-orvik-drag-region'), text.textContent],
					controls: [controls.className, ...[...controls.children].map((b) => `${b.tagName}:${b.getAttribute('aria-label')}:${b.textContent}`)],
					body: [body.className, tablist.tagName, tablist.getAttribute('role'), panel.className, panel.getAttribute('role')],
					tabs: [...tablist.children].map((li) => `${li.getAttribute('role')}|${li.getAttribute('aria-selected')}|${li.firstElementChild.getAttribute('href')}|${li.textContent.trim()}`),
					statusBar: [statusBar.className, ...[...statusBar.children].map((f) => `${f.tagName}.${f.className}`)],
				};
			});
			assert.deepEqual(tree, {
				strips: ['resize-edge n|presentation', 'resize-edge s|presentation', 'resize-edge w|presentation', 'resize-edge e|presentation', 'resize-edge se|presentation'],
				stripsBeforeDesktop: true,
				windowChildren: 3,
				titleBar: ['title-bar', ''],
				text: ['title-bar-text', '', 'Orvik'],
				controls: ['title-bar-controls', 'BUTTON:Minimize:', 'BUTTON:Maximize:', 'BUTTON:Close:'],
				body: ['window-body', 'MENU', 'tablist', 'window', 'tabpanel'],
				tabs: ['tab|true|#play|Play', 'tab|false|#game|Game', 'tab|false|#logs|Logs', 'tab|false|#settings|Settings', 'tab|false|#credits|Credits'],
				statusBar: ['status-bar', 'P.status-bar-field', 'P.status-bar-field', 'P.status-bar-field wide'],
			});
			assert.equal(await p.page.title(), 'Orvik');
		}));
});

describe('tab strip', () => {
	test('a click or a key on a tab shows its panel and never changes the address', () =>
		withPage(signedOut, async (p) => {
			const address = p.page.url();
			const history = await p.page.evaluate(() => history.length);
			for (const id of ['game', 'logs', 'settings', 'credits', 'play']) {
				await p.page.click(`a[href="#${id}"]`);
				assert.ok(await showsPanel(p, id), `panel of ${id}`);
				assert.deepEqual(
					await p.page.$$eval('li[role=tab]', (items) => items.map((li) => li.getAttribute('aria-selected'))),
					['play', 'game', 'logs', 'settings', 'credits'].map((t) => String(t === id)),
				);
			}
			await p.page.focus('a[href="#logs"]');
			await p.page.keyboard.press('Enter');
			assert.ok(await showsPanel(p, 'logs'));
			assert.equal(p.page.url(), address);
			assert.equal(await p.page.evaluate(() => history.length), history);
		}));

	test('a click on the margin of a tab item, outside its link, does nothing', () =>
		withPage(signedOut, async (p) => {
			await press(p.page, await point(p.page, 'li[role=tab]:nth-child(2)', { x: 2, y: 2 }));
			assert.equal(await p.page.getAttribute('li[role=tab]:nth-child(2)', 'aria-selected'), 'false');
			assert.ok(await showsPanel(p, 'play'));
		}));
});

describe('window operations', () => {
	test('each title-bar button asks for its operation; a double click on Maximize asks twice', () =>
		withPage(signedOut, async (p) => {
			await p.page.click('button[aria-label=Minimize]');
			await p.page.click('button[aria-label=Maximize]');
			await p.page.click('button[aria-label=Close]');
			await p.page.dblclick('button[aria-label=Maximize]');
			await p.idle();
			assert.deepEqual(await p.windowOps(), [
				{ op: 'minimise' },
				{ op: 'toggleMaximise' },
				{ op: 'close' },
				{ op: 'toggleMaximise' },
				{ op: 'toggleMaximise' },
			]);
		}));

	test('the drag area: a press moves, the second press of a double click toggles, the third does nothing', () =>
		withPage(signedOut, async (p) => {
			const onText = await point(p.page, '.title-bar-text');
			const bar = await p.page.locator('.title-bar').boundingBox();
			const controls = await p.page.locator('.title-bar-controls').boundingBox();
			const onBar = { x: controls.x - 20, y: bar.y + bar.height / 2 };

			await press(p.page, onBar);
			await p.idle();
			assert.deepEqual(await p.windowOps(), [{ op: 'startMoveDrag' }]);

			await p.page.dblclick('.title-bar-text');
			await p.idle();
			assert.deepEqual((await p.windowOps()).slice(1), [{ op: 'startMoveDrag' }, { op: 'toggleMaximise' }]);

			await p.page.click('.title-bar-text', { clickCount: 3 });
			await p.idle();
			assert.deepEqual((await p.windowOps()).slice(3), [{ op: 'startMoveDrag' }, { op: 'toggleMaximise' }]);

			// Other buttons on the drag area, and presses between the window buttons, do nothing.
			await press(p.page, onText, 'middle');
			await press(p.page, onBar, 'right');
			const close = await p.page.locator('button[aria-label=Close]').boundingBox();
			await press(p.page, { x: close.x - 1, y: close.y + close.height / 2 });
			await p.idle();
			assert.equal((await p.windowOps()).length, 5);
		}));

	test('the drag area cannot select its text and shows the default pointer', () =>
		withPage(signedOut, async (p) => {
			const styles = await p.page.$$eval('.title-bar, .title-bar-text', (els) =>
				els.map((e) => [getComputedStyle(e).userSelect, getComputedStyle(e).cursor]),
			);
			assert.deepEqual(styles, [['none', 'default'], ['none', 'default']]);
		}));

	test('a window operation that fails is ignored: nothing shows and nothing is left unhandled', () =>
		withPage({ ...signedOut, windowAnswer: { err: 'window: not allowed' } }, async (p) => {
			for (const label of ['Minimize', 'Maximize', 'Close']) await p.page.click(`button[aria-label=${label}]`);
			await press(p.page, { x: 1, y: 300 }, 'right');
			await press(p.page, await point(p.page, '.title-bar-text'));
			await p.idle();
			assert.deepEqual(
				(await p.windowOps()).map((o) => o.op),
				['minimise', 'toggleMaximise', 'close', 'startResizeDrag', 'startMoveDrag'],
			);
			assert.equal(await p.page.locator('.window[role=tabpanel] > p').count(), 0);
			assert.ok(await showsPanel(p, 'play'));
			assert.deepEqual(await p.texts(FIELDS), ['Ready', 'Build b42', '']);
			// close() fails the test on an unhandled rejection in the page
		}));

	test('a press of any button on a resize strip asks for a resize in its direction', () =>
		withPage(signedOut, async (p) => {
			const { width: w, height: h } = p.page.viewportSize();
			const cases = [
				[{ x: w / 2, y: 1 }, 'left', 'north'], // also over the title bar
				[{ x: w / 2, y: h - 2 }, 'middle', 'south'],
				[{ x: 1, y: h / 2 }, 'right', 'west'],
				[{ x: w - 2, y: h / 2 }, 'left', 'east'],
				[{ x: w - 6, y: h - 6 }, 'left', 'south-east'],
				[{ x: w - 1, y: h - 1 }, 'right', 'south-east'],
				[{ x: 1, y: 1 }, 'left', 'west'], // w covers the top-left corner
				[{ x: w - 1, y: 1 }, 'left', 'east'], // e covers the top-right corner
				[{ x: 1, y: h - 1 }, 'left', 'west'],
			];
			for (const [at, button] of cases) await press(p.page, at, button);
			await p.idle();
			assert.deepEqual(
				await p.windowOps(),
				cases.map(([, , arg]) => ({ op: 'startResizeDrag', arg })),
			);
		}));
});

describe('status bar', () => {
	const dl = { state: 'downloading', done_bytes: 1_200_000_000, total_bytes: 3_400_000_000, bytes_per_sec: 2_500_000, eta_secs: 95, ranges_done: 3, ranges_total: 9 };
	const table = [
		[{ state: 'checking' }, ['Checking for updates', 'Build b42', 'Game running']],
		[dl, ['Downloading', '2.5 MB/s', '1.20 GB / 3.40 GB · ETA 1:35']],
		[{ ...dl, eta_secs: null, bytes_per_sec: 0 }, ['Downloading', '—', '1.20 GB / 3.40 GB · ETA —']],
		[{ state: 'fetching_binary', done_bytes: 5, total_bytes: 10, bytes_per_sec: 1500 }, ['Downloading game', '2 kB/s', 'Game running']],
		[{ state: 'fetching_runtime', done_bytes: 5, total_bytes: 10, bytes_per_sec: 0 }, ['Downloading runtime', '—', 'Game running']],
		[{ state: 'verifying', done_bytes: 999_999, total_bytes: 3_400_000_000 }, ['Verifying', 'Build b42', '1000 kB / 3.40 GB']],
		[{ state: 'installing' }, ['Installing', 'Build b42', 'Game running']],
		[{ state: 'ready', build: 'b43' }, ['Installed b43', 'Build b42', 'Game running']],
		[{ state: 'up_to_date', build: 'b42' }, ['Up to date', 'Build b42', 'Game running']],
		[{ state: 'failed', error: 'disk space: 2 GB short' }, ['Failed', 'Build b42', 'Game running']],
		[{ state: 'idle' }, ['Ready', 'Build b42', 'Game running']],
	];

	test('shows every progress state as it arrives', () =>
		withPage({ on: { status: ok(status('signed_out', { game_running: true })) } }, async (p) => {
			for (const [progress, fields] of table) {
				await p.emit('update://progress', progress);
				await p.idle();
				assert.deepEqual(await p.texts(FIELDS), fields, progress.state);
			}
		}));

	test('the wide field takes twice the spare width of each other field', () =>
		withPage(signedOut, async (p) => {
			await p.emit('update://progress', { state: 'checking' });
			const widths = await p.page.$$eval('.status-bar-field', (els) =>
				els.map((e) => {
					const probe = e.cloneNode(true);
					probe.style.cssText = 'position:absolute;visibility:hidden;flex:none;width:auto';
					e.parentElement.appendChild(probe);
					const natural = probe.getBoundingClientRect().width;
					probe.remove();
					return e.getBoundingClientRect().width - natural;
				}),
			);
			const [a, b, c] = widths;
			assert.ok(Math.abs(a - b) <= 1 && Math.abs(c - 2 * a) <= 2, `spare widths ${widths}`);
		}));
});

describe('look', () => {
	test('the window fills the view and only the tab panel scrolls, both ways, keeping title bar and status bar in place', () =>
		withPage(signedOut, async (p) => {
			await p.page.setViewportSize({ width: 420, height: 300 });
			const m = await p.page.evaluate(() => {
				const panel = document.querySelector('.window[role=tabpanel]');
				const tall = document.createElement('div');
				tall.style.minHeight = '2000px';
				panel.appendChild(tall);
				const wide = document.createElement('div');
				wide.style.minWidth = '2000px';
				panel.appendChild(wide);
				const win = document.querySelector('#desktop > .window').getBoundingClientRect();
				const bar = document.querySelector('.status-bar').getBoundingClientRect();
				const title = document.querySelector('.title-bar').getBoundingClientRect();
				const doc = document.scrollingElement;
				return {
					win: [win.left, win.top, win.width, win.height],
					docScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth,
					panelScrolls: panel.scrollHeight > panel.clientHeight,
					panelScrollsAcross: panel.scrollWidth > panel.clientWidth,
					barBottomGap: innerHeight - bar.bottom,
					titleTop: title.top,
				};
			});
			assert.deepEqual(m.win, [0, 0, 420, 300]);
			assert.equal(m.docScrolls, false);
			assert.equal(m.panelScrolls, true);
			assert.equal(m.panelScrollsAcross, true);
			assert.ok(m.barBottomGap >= 0 && m.barBottomGap <= 4, `status bar ${m.barBottomGap}px above the bottom`);
			assert.ok(m.titleTop >= 0 && m.titleTop <= 4, `title bar at ${m.titleTop}px`);
		}));

	test('pixel face at 11 px in the window, the gradient title bar and the bevelled silver window', () =>
		withPage(signedOut, async (p) => {
			const s = await p.page.evaluate(() => {
				const css = (sel) => getComputedStyle(document.querySelector(sel));
				return {
					face: css('.window[role=tabpanel] legend').fontFamily,
					size: css('.window[role=tabpanel] legend').fontSize,
					tab: css('li[role=tab]').fontFamily,
					title: css('.title-bar').backgroundImage,
					titleText: [css('.title-bar-text').color, css('.title-bar-text').fontWeight],
					window: [css('#desktop > .window').backgroundColor, css('#desktop > .window').boxShadow],
					field: css('.status-bar-field').boxShadow,
					strip: [css('.resize-edge.n').zIndex, css('.resize-edge.n').cursor, css('.resize-edge.se').cursor, css('.resize-edge.w').cursor],
				};
			});
			assert.match(s.face, /^"?Pixelated MS Sans Serif"?, Arial$/);
			assert.equal(s.size, '11px');
			assert.match(s.tab, /Pixelated MS Sans Serif/);
			assert.equal(s.title, 'linear-gradient(90deg, rgb(0, 0, 128), rgb(16, 132, 208))');
			assert.deepEqual(s.titleText, ['rgb(255, 255, 255)', '700']);
			assert.equal(s.window[0], 'rgb(192, 192, 192)');
			assert.match(s.window[1], /rgb\(10, 10, 10\) -1px -1px 0px 0px inset/);
			assert.match(s.field, /rgb\(223, 223, 223\) -1px -1px 0px 0px inset, rgb\(128, 128, 128\) 1px 1px 0px 0px inset/);
			assert.deepEqual(s.strip, ['10', 'ns-resize', 'nwse-resize', 'ew-resize']);
		}));

	test('the error line is dark red and "Starting…" grey', () =>
		withPage({ on: { status: { err: 'io: nope' } } }, async (p) => {
			assert.equal(await p.page.$eval('p.error-text', (e) => getComputedStyle(e).color), 'rgb(127, 0, 0)');
			assert.equal(await p.page.$eval('p.dim', (e) => getComputedStyle(e).color), 'rgb(128, 128, 128)');
		}));

	test('a dark system colour scheme changes nothing', () =>
		withPage(signedOut, async (p) => {
			// Controls that the web view draws itself (an input without a type)
			// next to ones the look draws, so a scheme-dependent default shows.
			await p.page.evaluate(() => {
				const row = document.createElement('div');
				row.innerHTML = '<input value="name"> <input type="text" value="text"> <button>OK</button> <textarea>a</textarea>';
				document.querySelector('.window[role=tabpanel]').appendChild(row);
			});
			try {
				await p.page.emulateMedia({ colorScheme: 'light' });
				const light = await p.page.screenshot();
				await p.page.emulateMedia({ colorScheme: 'dark' });
				assert.ok(light.equals(await p.page.screenshot()));
			} finally {
				await p.page.emulateMedia({ colorScheme: null });
			}
		}));

	test('only the two WOFF2 font faces are fetched', () =>
		withPage(signedOut, async (p) => {
			await p.page.evaluate(() => document.fonts.ready);
			const fonts = served().filter((path) => /\.woff2?$/.test(path));
			const names = [...new Set(fonts.map((f) => f.replace(/^.*\/([a-z_]+)\.[^.]+\.(woff2?)$/, '$1.$2')))].sort();
			assert.deepEqual(names, ['ms_sans_serif.woff2', 'ms_sans_serif_bold.woff2']);
		}));
});
