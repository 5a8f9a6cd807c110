// Draws the page icon (static/favicon.png): a 16 × 16 pixel drawing scaled
// up eight times to a 128 × 128 RGBA PNG. Run it again after changing the art.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const ART = [
	'................',
	'....KKKKKKKK....',
	'..KKNNNNNNNNKK..',
	'.KNNBBBBBBBBNNK.',
	'.KNBBWWWWWWBBNK.',
	'KNBBWKKKKKKWBBNK',
	'KNBWKK....KKWBNK',
	'KNBWK......KWBNK',
	'KNBWK......KWBNK',
	'KNBWKK....KKWBNK',
	'KNBBWKKKKKKWBBNK',
	'.KNBBWWWWWWBBNK.',
	'.KNNBBBBBBBBNNK.',
	'..KKNNNNNNNNKK..',
	'....KKKKKKKK....',
	'................',
];
const COLOURS = {
	'.': [0, 0, 0, 0],
	K: [10, 10, 10, 255],
	N: [0, 0, 128, 255],
	B: [16, 132, 208, 255],
	W: [255, 255, 255, 255],
};
const SCALE = 8;
const size = ART.length * SCALE;

const raw = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) {
	const row = y * (size * 4 + 1);
	raw[row] = 0; // no filter
	for (let x = 0; x < size; x++) {
		const px = COLOURS[ART[Math.floor(y / SCALE)][Math.floor(x / SCALE)]];
		raw.set(px, row + 1 + x * 4);
	}
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
	let c = n;
	for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
	return c >>> 0;
});
function crc32(buf) {
	let c = 0xffffffff;
	for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
	return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
	const out = Buffer.alloc(12 + data.length);
	out.writeUInt32BE(data.length, 0);
	out.write(type, 4, 'ascii');
	data.copy(out, 8);
	out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
	return out;
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bits per channel
header[9] = 6; // RGBA
const png = Buffer.concat([
	Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
	chunk('IHDR', header),
	chunk('IDAT', deflateSync(raw, { level: 9 })),
	chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../static/favicon.png', import.meta.url), png);
