// Display formats shared by the status bar and the tabs. None of them fails.
//
// Rounding goes through Number.prototype.toFixed, which rounds the double's
// exact value and breaks exact ties upward, and always writes a point as the
// decimal separator whatever the locale.

import type { ProgressEvent } from './types';

/** A byte count in decimal units: "999 B", "2 kB", "1.0 MB", "1.00 GB". */
export function fmtBytes(n: number): string {
	if (n >= 1e9) return `${(n / 1e9).toFixed(2)} GB`;
	if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
	if (n >= 1000) return `${(n / 1000).toFixed(0)} kB`;
	return `${n} B`;
}

/** A transfer rate such as "2.5 MB/s", or "—" when there is none. */
export function fmtRate(n: number): string {
	return n > 0 ? `${fmtBytes(n)}/s` : '—';
}

/** A clock-style duration: "0:59", "59:59", "25:00:00"; "—" for none. */
export function fmtDuration(s: number | null | undefined): string {
	if (s == null || !(s >= 0)) return '—';
	const t = Math.round(s);
	const two = (v: number) => String(v).padStart(2, '0');
	const secs = t % 60;
	if (t >= 3600) return `${Math.floor(t / 3600)}:${two(Math.floor(t / 60) % 60)}:${two(secs)}`;
	return `${Math.floor(t / 60)}:${two(secs)}`;
}

/** Unix seconds as a local date and time; the empty text for 0. */
export function fmtTime(u: number | null | undefined): string {
	if (!u) return '';
	return new Date(u * 1000).toLocaleString();
}

/** The label of an update phase. */
export function phaseLabel(p: ProgressEvent): string {
	switch (p.state) {
		case 'idle':
			return 'Ready';
		case 'checking':
			return 'Checking for updates';
		case 'downloading':
			return 'Downloading';
		case 'fetching_binary':
			return 'Downloading game';
		case 'fetching_runtime':
			return 'Downloading runtime';
		case 'verifying':
			return 'Verifying';
		case 'installing':
			return 'Installing';
		case 'ready':
			return `Installed ${p.build}`;
		case 'up_to_date':
			return 'Up to date';
		case 'failed':
			return 'Failed';
		default:
			return String((p as { state: unknown }).state);
	}
}

/** A whole percentage 0–100 for the phases that move bytes, else null. */
export function phasePercent(p: ProgressEvent): number | null {
	switch (p.state) {
		case 'downloading':
		case 'fetching_binary':
		case 'fetching_runtime':
		case 'verifying':
			if (!(p.total_bytes > 0)) return 0;
			return Math.min(100, Math.round((100 * p.done_bytes) / p.total_bytes));
		default:
			return null;
	}
}
