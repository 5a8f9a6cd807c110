// A stand-in for the native host (src/lib/api/host.ts), injected as a plain
// script before the page's own scripts in the browser tests. It is never part
// of the page build.
//
// It answers commands from a script, records everything the page asks of the
// host in order, and lets a test emit events and settle deferred answers.
// Tests reach it as window.__ORVIK_MOCK__:
//
//   load(script)             replaces all scripted answers with
//                            { on: { cmd: answer }, once: { cmd: [answers] }, listenAnswer, windowAnswer }
//   on(cmd, answer)          the answer for every call of cmd (until changed)
//   once(cmd, ...answers)    answers for the next calls of cmd, used first
//     an answer is { ok: value }, { err: 'text' } or { defer: true }
//   settle(cmd, answer)      settles the oldest deferred call of cmd
//   settleNewest(cmd, answer) settles the newest deferred call of cmd (answers out of order)
//   pending(cmd)             how many calls of cmd wait for settle
//   emit(event, payload)     what the native side does to deliver an event
//   listenAnswer             { ok: true } (default), { err: 'text' } or { defer: true } for listen
//   settleListen(answer)     settles the oldest deferred listen
//   windowAnswer             { ok: true } (default) or { err: 'text' } for every window operation
//   log                      ['listen update://progress', 'invoke status', 'window minimise', …]
//   calls                    [{ cmd, args }] of every invoke, args as sent (JSON copy)
//   subscriptions()          [{ id, event }] of the live subscriptions
//   windowOps                [{ op, arg }] of every window operation, in order
//   idle(limit)              resolves once the page has gone quiet (no new record for a few turns);
//                            rejects when it has not within `limit` ms
(() => {
	const DRAG_ATTR = 'data-orvik-drag-region';
	const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
	const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

	const standing = new Map();
	const queued = new Map();
	const deferred = new Map();
	const handlers = new Map(); // id -> { event, handler }
	const deferredListens = [];
	let nextId = 1;

	const mock = {
		log: [],
		calls: [],
		windowOps: [],
		listenAnswer: { ok: true },
		windowAnswer: { ok: true },
		load(script) {
			standing.clear();
			queued.clear();
			for (const [cmd, answer] of Object.entries(script.on ?? {})) mock.on(cmd, answer);
			for (const [cmd, answers] of Object.entries(script.once ?? {})) mock.once(cmd, ...answers);
			mock.listenAnswer = script.listenAnswer ?? { ok: true };
			mock.windowAnswer = script.windowAnswer ?? { ok: true };
		},
		on(cmd, answer) {
			standing.set(cmd, answer);
		},
		once(cmd, ...answers) {
			if (!queued.has(cmd)) queued.set(cmd, []);
			queued.get(cmd).push(...answers);
		},
		pending(cmd) {
			return (deferred.get(cmd) ?? []).length;
		},
		settle(cmd, answer) {
			const waiting = deferred.get(cmd) ?? [];
			if (waiting.length === 0) throw new Error(`no deferred call of ${cmd}`);
			waiting.shift()(answer);
		},
		settleNewest(cmd, answer) {
			const waiting = deferred.get(cmd) ?? [];
			if (waiting.length === 0) throw new Error(`no deferred call of ${cmd}`);
			waiting.pop()(answer);
		},
		settleListen(answer) {
			if (deferredListens.length === 0) throw new Error('no deferred listen');
			deferredListens.shift()(answer);
		},
		emit(event, payload) {
			host.__emit(event, payload);
		},
		subscriptions() {
			return [...handlers].map(([id, s]) => ({ id, event: s.event }));
		},
		async idle(limit = Infinity) {
			const end = Date.now() + limit;
			let quiet = 0;
			let seen = -1;
			while (quiet < 5) {
				if (Date.now() > end) {
					throw new Error(`the page did not go quiet in ${limit / 1000} s; its last records: ${mock.log.slice(-5).join(', ')}`);
				}
				await turn();
				const now = mock.log.length + mock.pendingTotal();
				quiet = now === seen ? quiet + 1 : 0;
				seen = now;
			}
		},
		pendingTotal() {
			let n = 0;
			for (const list of deferred.values()) n += list.length;
			return n;
		},
	};

	function answerFor(cmd) {
		const q = queued.get(cmd);
		if (q && q.length > 0) return q.shift();
		if (standing.has(cmd)) return standing.get(cmd);
		return { err: `mock host: no answer scripted for ${cmd}` };
	}

	// Answers arrive on a later turn, as the native replies do.
	function deliver(answer, resolve, reject) {
		setTimeout(() => {
			if ('err' in answer) reject(answer.err);
			else resolve(copy(answer.ok));
		}, 0);
	}

	function windowOp(op, arg) {
		mock.windowOps.push(arg === undefined ? { op } : { op, arg });
		mock.log.push(arg === undefined ? `window ${op}` : `window ${op} ${arg}`);
		const answer = mock.windowAnswer;
		return new Promise((resolve, reject) => setTimeout(() => ('err' in answer ? reject(answer.err) : resolve()), 0));
	}

	const host = {
		invoke(cmd, args) {
			mock.calls.push({ cmd, args: copy(args) });
			mock.log.push(`invoke ${cmd}`);
			return new Promise((resolve, reject) => {
				const answer = answerFor(cmd);
				if (answer.defer) {
					if (!deferred.has(cmd)) deferred.set(cmd, []);
					deferred.get(cmd).push((later) => deliver(later, resolve, reject));
				} else {
					deliver(answer, resolve, reject);
				}
			});
		},
		listen(event, handler) {
			return new Promise((resolve, reject) => {
				const register = (answer) =>
					setTimeout(() => {
						if ('err' in answer) return reject(answer.err);
						const id = nextId++;
						handlers.set(id, { event, handler });
						// Recorded when registered, so the log shows what was confirmed
						// before the page went on.
						mock.log.push(`listen ${event}`);
						resolve(() => {
							if (!handlers.delete(id)) return;
							mock.log.push(`unlisten ${event}`);
						});
					}, 0);
				if (mock.listenAnswer.defer) deferredListens.push(register);
				else register(mock.listenAnswer);
			});
		},
		minimise: () => windowOp('minimise'),
		toggleMaximise: () => windowOp('toggleMaximise'),
		close: () => windowOp('close'),
		startMoveDrag: () => windowOp('startMoveDrag'),
		startResizeDrag: (direction) => windowOp('startResizeDrag', direction),
		__emit(event, payload) {
			for (const [id, { event: e, handler }] of [...handlers]) {
				if (e === event && handlers.has(id)) handler(copy(payload));
			}
		},
	};

	// The host's own handling of the drag region, as the native script does it.
	document.addEventListener(
		'mousedown',
		(e) => {
			const target = e.target;
			if (!(target instanceof Element) || !target.hasAttribute(DRAG_ATTR) || e.button !== 0) return;
			e.preventDefault();
			e.stopImmediatePropagation();
			if (e.detail === 1) host.startMoveDrag().catch(() => {});
			else if (e.detail === 2) host.toggleMaximise().catch(() => {});
		},
		true,
	);

	window.__ORVIK_HOST__ = host;
	window.__ORVIK_MOCK__ = mock;
})();
