// The credits module: this build's credits data (part of the main script) and
// its licence texts (a file of their own, loaded on first use).
import data from './generated/credits.json';
import { entriesOf, makeLicenseText, matches, noticesText, owedOf } from './logic';
import type { Credits } from './types';

export type * from './types';
export { matches };

export const credits = data as Credits;
export const entries = entriesOf(credits);
export const owed = owedOf(entries);

/** The licence text of a key, or the empty text for an unknown key. */
export const licenseText = makeLicenseText(() => import('./generated/licences.js'));

/** The plain-text form of all notices. */
export const asText = async (): Promise<string> => noticesText(credits);
