// A tiny static server for the built page on a loopback port. It looks files
// up the way the launcher's own scheme does: exact path, then ".html", then
// "/index.html", and otherwise the shell document.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, sep } from 'node:path';

const TYPES = {
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.html': 'text/html',
	'.png': 'image/png',
	'.woff': 'application/font-woff',
	'.woff2': 'application/font-woff',
	'.svg': 'image/svg+xml',
};

function typeOf(path) {
	const dot = path.lastIndexOf('.');
	return (dot >= 0 && TYPES[path.slice(dot)]) || 'text/html';
}

/** Starts serving `root`; resolves with { origin, requests, close }. */
export function serve(root) {
	const requests = [];
	const read = async (rel) => {
		const full = normalize(join(root, rel));
		if (full !== root && !full.startsWith(root + sep)) return null;
		try {
			return await readFile(full);
		} catch {
			return null;
		}
	};
	const server = createServer(async (req, res) => {
		let path = (req.url ?? '/').split(/[?#]/)[0];
		requests.push(path);
		if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
		try {
			path = decodeURIComponent(path);
		} catch {
			// keep it as sent
		}
		if (path === '' || path === '/') path = '/index.html';
		for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
			const body = await read(candidate);
			if (body) {
				res.writeHead(200, { 'content-type': typeOf(candidate), 'cache-control': 'no-store' });
				res.end(body);
				return;
			}
		}
		res.writeHead(500, { 'content-type': 'text/plain' });
		res.end(`asset not found: ${path}`);
	});
	return new Promise((resolve, reject) => {
		server.on('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			resolve({
				origin: `http://127.0.0.1:${port}`,
				requests,
				close: () => new Promise((done) => server.close(() => done())),
			});
		});
	});
}
