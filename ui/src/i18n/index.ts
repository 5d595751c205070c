import { useCallback, useSyncExternalStore } from "react";
import { en, type Catalogue } from "./en";
import { fr } from "./fr";

export type Language = string;
export type Values = Record<string, unknown>;
/** A key of en.ts, "<section>.<name>": any other text fails the type check. */
export type TextKey = { [N in keyof Catalogue]: `${N & string}.${keyof Catalogue[N] & string}` }[keyof Catalogue];
export type Translate = (key: TextKey, values?: Values) => string;

type Tree = { readonly [ns: string]: { readonly [key: string]: string } };
const trees: Record<string, Tree> = { en, fr };

const LOCALE_KEY = "locale";

let current: Language | null = null;
const subscribers = new Set<(lang: Language) => void>();

function readStored(): string | null {
  try {
    return localStorage.getItem(LOCALE_KEY);
  } catch {
    return null;
  }
}

/** The stored choice; otherwise French for a French browser; otherwise English. */
export function pickLanguage(stored: string | null, browserLanguage: string | undefined): Language {
  if (stored !== null && stored !== "") return stored;
  return (browserLanguage ?? "").toLowerCase().startsWith("fr") ? "fr" : "en";
}

/** Whether the user chose a language (rather than the page going by the browser's). */
export function hasChosenLanguage(): boolean {
  const stored = readStored();
  return stored !== null && stored !== "";
}

/** Called once at page start, before anything is drawn. */
export function initLanguage(): Language {
  current = pickLanguage(readStored(), typeof navigator === "undefined" ? undefined : navigator.language);
  markDocument(current);
  return current;
}

// Screen readers pronounce the page in the document's language: it follows the choice.
function markDocument(lang: Language): void {
  if (typeof document !== "undefined") document.documentElement.lang = lang;
}

export function getLanguage(): Language {
  return current ?? initLanguage();
}

export function setLanguage(lang: Language): void {
  current = lang;
  markDocument(lang);
  try {
    localStorage.setItem(LOCALE_KEY, lang);
  } catch {
    // The choice still applies to this page.
  }
  for (const fn of [...subscribers]) fn(lang);
}

export function subscribeLanguage(fn: (lang: Language) => void): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

function walk(tree: Tree | undefined, parts: string[]): unknown {
  let node: unknown = tree;
  for (const part of parts) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function interpolate(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The text of `key` in the current language, else in English, else the key itself. */
export function translate(key: TextKey, values?: Values): string {
  const parts = key.split(".");
  let found = walk(trees[getLanguage()], parts);
  if (found === undefined) found = walk(trees.en, parts);
  if (typeof found !== "string") return key;
  return interpolate(found, values);
}

export const t = translate;

function snapshot(): Language {
  return getLanguage();
}

/** The current language; the component redraws when it changes. */
export function useLanguage(): Language {
  return useSyncExternalStore(subscribeLanguage, snapshot, snapshot);
}

/** The lookup; the component redraws when the language changes. */
export function useTexts(): Translate {
  const lang = useLanguage();
  // A new function per language so that memoised children see the change.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useCallback<Translate>((key, values) => translate(key, values), [lang]);
}

/** The locale for numbers and dates: French formats for French, English ones otherwise. */
export function locale(lang: Language = getLanguage()): "fr-FR" | "en-US" {
  return lang === "fr" ? "fr-FR" : "en-US";
}

// Making a formatter costs far more than using one (a list of 200 dates made 200 of them): each
// is made once per locale and options, and kept.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat | Intl.PluralRules>();
function kept<F extends Intl.NumberFormat | Intl.DateTimeFormat | Intl.PluralRules>(
  kind: string,
  loc: string,
  options: object | undefined,
  make: () => F,
): F {
  const key = `${kind}|${loc}|${options ? JSON.stringify(options) : ""}`;
  let f = formatters.get(key) as F | undefined;
  if (!f) formatters.set(key, (f = make()));
  return f;
}

export function formatNumber(value: number, options?: Intl.NumberFormatOptions, lang?: Language): string {
  const loc = locale(lang);
  return kept("n", loc, options, () => new Intl.NumberFormat(loc, options)).format(value);
}

export function formatDate(value: Date | number, options?: Intl.DateTimeFormatOptions, lang?: Language): string {
  const loc = locale(lang);
  return kept("d", loc, options, () => new Intl.DateTimeFormat(loc, options)).format(value);
}

/** An amount in dollars: "$12.50" in English, "12,50 $" in French. */
export function formatMoney(value: number, fractionDigits = 2, lang: Language = getLanguage()): string {
  const digits = { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits };
  if (lang === "fr") return `${formatNumber(value, digits, "fr")} $`;
  const text = formatNumber(Math.abs(value), digits, "en");
  return value < 0 ? `-$${text}` : `$${text}`;
}

/** True when the language writes `count` with a singular noun: 1 in English, 0 and 1 in French. */
export function isSingular(count: number, lang: Language = getLanguage()): boolean {
  const loc = locale(lang);
  return kept("p", loc, undefined, () => new Intl.PluralRules(loc)).select(count) === "one";
}

function hasKey(key: string, lang: Language): boolean {
  const parts = key.split(".");
  return typeof walk(trees[lang], parts) === "string" || typeof walk(trees.en, parts) === "string";
}

/**
 * The key to show `count` with: its singular form (the key with the suffix One) when the
 * language puts that count in the singular and the catalogue has that form, else the key.
 */
export function countKey(key: TextKey, count: number, lang: Language = getLanguage()): TextKey {
  const one = `${key}One`;
  return isSingular(count, lang) && hasKey(one, lang) ? (one as TextKey) : key;
}

/** `usage.answers` holds two counts: its form for each pair of singular and plural. */
export function answersKey(answers: number, sessions: number, lang: Language = getLanguage()): TextKey {
  const one = isSingular(answers, lang);
  if (isSingular(sessions, lang)) return one ? "usage.answersOne" : "usage.answersOneSession";
  return one ? "usage.answersOneAnswer" : "usage.answers";
}
