// The window test page: what the page can see of the host, run by the window probe
// (app/tests/window_probe.cpp) through window.smoke.
import { answer, range } from '/lib/numbers.js';

const host = window.__ORVIK_HOST__;
document.getElementById('status').textContent = 'booted';
// A resize grip of the page's own, as the launcher page's resize strips are.
document.getElementById('grip').addEventListener('mousedown', (e) => {
	e.preventDefault();
	host.startResizeDrag('south-east').catch(() => {});
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function outcome(promise) {
	try {
		return { ok: await promise };
	} catch (e) {
		return { err: e, type: typeof e };
	}
}

async function fetched(path) {
	const response = await fetch(path);
	const text = await response.text();
	return {
		status: response.status,
		type: response.headers.get('content-type'),
		allow_origin: response.headers.get('access-control-allow-origin'),
		csp: response.headers.get('content-security-policy'),
		start: text.slice(0, 100),
		length: text.length,
	};
}

// A frame of another (opaque) origin tries every road to the bridge and reports what it saw.
function foreignFrame() {
	return new Promise((resolve) => {
		const frame = document.createElement('iframe');
		frame.setAttribute('sandbox', 'allow-scripts');
		frame.srcdoc = `<script>
			const seen = {};
			seen.webkit = typeof window.webkit;
			seen.own_host = typeof window.__ORVIK_HOST__;
			try { seen.parent_host = typeof parent.__ORVIK_HOST__; } catch (e) { seen.parent_host = 'blocked'; }
			try {
				parent.document.dispatchEvent(new CustomEvent('orvik-host-call',
					{ detail: JSON.stringify([7, 'invoke', 'record', '{"from":"frame"}']), cancelable: true }));
				seen.dispatch = 'sent';
			} catch (e) { seen.dispatch = 'blocked'; }
			parent.postMessage({ probe: seen }, '*');
		<\/script>`;
		const timer = setTimeout(() => resolve({ timeout: true }), 5000);
		window.addEventListener('message', function onMessage(e) {
			if (!e.data || !e.data.probe) return;
			window.removeEventListener('message', onMessage);
			clearTimeout(timer);
			frame.remove();
			resolve(e.data.probe);
		});
		document.body.appendChild(frame);
	});
}

// Built-in operations beyond the grant, sent as raw calls past the host object (which does not
// offer them): they reach the native side, which must refuse them. True where the call was taken.
function sendRefusedOperations() {
	const calls = [
		['maximise', ''],
		['set_title', 'Hijacked'],
		['zoom', '2'],
	];
	return calls.map(([name, arg], i) => {
		const detail = JSON.stringify([1000 + i, 'window', name, arg]);
		return !document.dispatchEvent(new CustomEvent('orvik-host-call', { detail, cancelable: true }));
	});
}

// A frame, a new window and a navigation towards a remote address: all must be refused.
async function remoteAttempts(url) {
	if (!url) return { skipped: true };
	const frame = document.createElement('iframe');
	frame.src = url + 'frame';
	document.body.appendChild(frame);
	const opened = window.open(url + 'window', '_blank');
	const link = document.createElement('a');
	link.href = url + 'link';
	link.target = '_blank';
	document.body.appendChild(link);
	link.click();
	location.href = url + 'navigate';
	await sleep(1000);
	return { opened: opened === null ? 'null' : typeof opened, still_here: location.href };
}

async function run(remote) {
	const results = {};
	results.boot = {
		path: location.pathname,
		href: location.href,
		status: document.getElementById('status').textContent,
		module_answer: answer,
		background: getComputedStyle(document.body).backgroundColor,
		host_keys: host ? Object.keys(host).sort() : null,
		host_frozen: host ? Object.isFrozen(host) : null,
	};
	results.lazy = (await import('/lib/later.js')).loaded;
	results.refused = { width_before: window.innerWidth, taken: sendRefusedOperations() };
	results.fetch = {
		root: await fetched('/'),
		index: await fetched('/index.html'),
		json_query: await fetched('/data.json?x=1'),
		json_fragment: await fetched('/data.json#a'),
		encoded: await fetched('/%64ata.json'),
		trailing: await fetched('/data.json/'),
		html_sibling: await fetched('/about'),
		folder_index: await fetched('/docs'),
		missing_module: await fetched('/lib/missing.js'),
		missing_svg: await fetched('/missing.svg'),
		svg: await fetched('/picture.svg'),
		css: await fetched('/style.css'),
	};

	// Command round trips.
	const tricky = JSON.parse(
		'{"text":"a \\"quoted\\" </script> \\u2028 line\\nend","n":12345678901,"list":[true,null,1.5],"__proto__":{"own":1}}',
	);
	const echoed = await outcome(host.invoke('echo', tricky));
	results.echo = {
		same: echoed.ok !== undefined && JSON.stringify(echoed.ok) === JSON.stringify(tricky),
		own_proto: echoed.ok !== undefined && Object.prototype.hasOwnProperty.call(echoed.ok, '__proto__'),
		value: echoed.ok,
	};
	results.echo_no_args = await outcome(host.invoke('echo'));
	results.fail = await outcome(host.invoke('fail', {}));
	results.unknown = await outcome(host.invoke('Echo', {}));
	results.gui_thread = await outcome(host.invoke('on_gui_thread', {}));
	const big = await outcome(host.invoke('big', {}));
	results.big = big.ok ? big.ok.length : big;
	// A slow command does not hold up a quick one: each runs on its own thread.
	const order = [];
	await Promise.all([
		host.invoke('sleep', {}).then(() => order.push('sleep')),
		host.invoke('echo', {}).then(() => order.push('echo')),
	]);
	results.parallel = order;

	// Events: in order, before the answer sent after them, and none after unlistening.
	const got = [];
	const second = [];
	const unlisten = await host.listen('probe://tick', (p) => got.push(p));
	const unlistenSecond = await host.listen('probe://tick', (p) => second.push(p.i));
	const emitted = await host.invoke('emit', {});
	results.events = {
		answer: emitted,
		count_at_answer: got.length,
		in_order: got.every((p, i) => p.i === i),
		sample: got[1],
		second: second.length,
	};
	unlisten();
	unlisten();
	unlistenSecond();
	await host.invoke('emit', {});
	results.events.after_unlisten = got.length + second.length;
	results.listen_bad = await outcome(host.listen('x', 'not a function'));

	results.foreign_frame = await foreignFrame();
	results.recorded = await outcome(host.invoke('recorded', {}));

	results.refused.width_after = window.innerWidth;
	results.range = range(3);
	localStorage.setItem('probe', 'stored');
	results.remote = await remoteAttempts(remote);
	return results;
}

// A synthetic press on the drag region; true when the page's own listener saw it.
function pressDragRegion(detail) {
	let seen = false;
	const heading = document.getElementById('heading');
	const mark = () => (seen = true);
	heading.addEventListener('mousedown', mark);
	heading.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail }));
	heading.removeEventListener('mousedown', mark);
	return seen;
}

window.smoke = { run, pressDragRegion, sleep };
