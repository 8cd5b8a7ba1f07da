// The message runtime: every visible text is a catalog message, looked up by key with named
// arguments. The catalog is the back end's own file, imported at build time.
import { IntlMessageFormat } from 'intl-messageformat';
import catalog from '../../../src/locales/en.json';

type Catalog = typeof catalog;
// Keys starting with "@" are descriptions, not messages.
export type MessageKey = Exclude<keyof Catalog, `@${string}`>;
export type MessageArgs = Record<string, string | number | boolean | Date | null | undefined>;

const compiled = new Map<string, IntlMessageFormat>();
let locale = 'en';

export function setLocale(tag: string) {
  if (tag === locale) return;
  locale = tag;
  compiled.clear();
}

export function hasMessage(key: string): key is MessageKey {
  return !key.startsWith('@') && typeof (catalog as Record<string, unknown>)[key] === 'string';
}

export function t(key: MessageKey, args?: MessageArgs): string {
  let fmt = compiled.get(key);
  if (!fmt) {
    const pattern = (catalog as unknown as Record<string, string>)[key];
    try {
      fmt = new IntlMessageFormat(pattern, locale);
    } catch {
      // An unsupported locale tag must not take every text with it.
      fmt = new IntlMessageFormat(pattern, 'en');
    }
    compiled.set(key, fmt);
  }
  const out = fmt.format(args as Record<string, string | number>);
  return Array.isArray(out) ? out.join('') : String(out);
}
