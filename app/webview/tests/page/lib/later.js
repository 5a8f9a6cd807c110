export const loaded = 'on demand';
