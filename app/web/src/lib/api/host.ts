/**
 * The launcher host: the one object through which the page reaches native code.
 *
 * The native window layer (app/webview/) injects it into the page's main world
 * at document start, before any page script runs, as
 *
 *     window.__ORVIK_HOST__
 *
 * and the browser tests inject a mock with the same shape
 * (tests/browser/mock-host.js). Page code never touches the object directly:
 * it goes through the bridge module (./index.ts), which is the only place
 * that names commands and events.
 *
 * ## Commands
 *
 * `invoke(cmd, args)` runs the native command `cmd` (its plain name, e.g.
 * "list_realms") with `args`, one JSON object of named arguments (`{}` for a
 * command without arguments). The host serialises `args` with `JSON.stringify`
 * at call time, so reactive proxies and other plain-data wrappers are fine.
 * The promise resolves with the command's JSON answer (which may be `null`),
 * or rejects with the shell's failure text as a plain string — never an
 * `Error`, never a prefix such as "Error: ". An unknown command rejects with
 * a text too. Replies arrive in the order the native side sent them.
 *
 * ## Events
 *
 * `listen(event, handler)` asks the native side to deliver the named event
 * (from any source, not limited to this window) to `handler`. The promise
 * resolves only once the native side has registered the subscription, so an
 * event sent after that point reaches the handler. It resolves with an
 * unlisten function: calling it first drops `handler` on the page's side (no
 * further call reaches it, even for events already queued) and then asks the
 * native side to stop delivering the event under that subscription; it
 * returns at once, is never awaited by the page and may be called more than
 * once. A subscription that cannot be made rejects with a text.
 *
 * The native side delivers an event by evaluating, on the main thread,
 *
 *     window.__ORVIK_HOST__.__emit(<event name as JSON>, <payload as JSON>)
 *
 * which calls every live handler of that event, in the order they were
 * registered, with the payload (`null` when the event has none). The three
 * events are "update://progress", "game://exited" and "profile://updated".
 *
 * ## Window operations
 *
 * Each acts on the page's own window (labelled "main") and resolves when
 * done; the page ignores their failures.
 *  - `minimise()`, `toggleMaximise()`, `close()`: the title bar's buttons.
 *  - `startResizeDrag(direction)`: a native resize drag from the current
 *    pointer press; asked on mousedown while the button is still held.
 *  - `startMoveDrag()`: a native move drag from the current press. The page
 *    never calls it: it is what the host's drag-region handler (below) uses.
 *
 * ## Drag region
 *
 * Elements carrying the attribute
 *
 *     data-orvik-drag-region
 *
 * (its value is ignored; the page sets it empty on the title bar and on the
 * title text) are handled by the host's own injected script, never by the
 * page. For a `mousedown` whose `target` is an element carrying the attribute
 * itself (not merely inside one) and whose `button` is 0 (primary):
 *  - `detail` 1 (a single press) starts a move drag;
 *  - `detail` 2 (the second press of a double click) toggles maximisation;
 *  - any other count does nothing more;
 * and in all three cases the press's default action is prevented and the
 * event is not passed on to other handlers (`stopImmediatePropagation`, in a
 * capturing listener on the document). Presses with other buttons, and
 * presses on other elements (the window buttons and their group), are left
 * alone.
 */

/** A side or corner of the window that a resize drag moves. */
export type ResizeDirection = 'north' | 'south' | 'west' | 'east' | 'south-east';

/** Removes one event subscription; see `listen`. */
export type Unlisten = () => void;

export interface OrvikHost {
	invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
	minimise(): Promise<void>;
	toggleMaximise(): Promise<void>;
	close(): Promise<void>;
	startMoveDrag(): Promise<void>;
	startResizeDrag(direction: ResizeDirection): Promise<void>;
	/** Called by the native side only: delivers one event to its handlers. */
	__emit(event: string, payload: unknown): void;
}

/** Name of the global the host is injected as. */
export const HOST_GLOBAL = '__ORVIK_HOST__';

/** The attribute whose elements move the window (see "Drag region"). */
export const DRAG_REGION_ATTRIBUTE = 'data-orvik-drag-region';

/** The injected host; throws a plain text when the page runs without one. */
export function host(): OrvikHost {
	const h = (globalThis as { [HOST_GLOBAL]?: OrvikHost })[HOST_GLOBAL];
	if (!h) throw 'the launcher host is not available';
	return h;
}
