// The page is built only in the web view, at boot: never rendered ahead of time.
export const ssr = false;
export const prerender = false;
