// The figures of the stream's status bar, the context gauge and the working indicator.
import type { Usage } from "./state";

export function tokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(2)}M`;
  if (n >= 1000) return `${Math.round(n / 1000)}k`;
  return String(n);
}

export const gaugeCost = (cost: number) => (cost < 10 ? `$${cost.toFixed(2)}` : `$${Math.round(cost)}`);

/** "160k / 200k", or null when the context is not known. */
export function usageText(u: Usage): string | null {
  if (u.used === undefined || !u.size) return null;
  return `${Math.round(u.used / 1000)}k / ${Math.round(u.size / 1000)}k`;
}

export const barCost = (cost: number) => `${cost.toFixed(3)} $`;

/** The gauge's fill, 0 to 1, and whether it is known and high. */
export function gauge(u: Usage): { fill: number; unknown: boolean; high: boolean } {
  const used = u.used ?? 0;
  const size = u.size ?? 0;
  if (!(used > 0 && size > 0)) return { fill: 0, unknown: true, high: false };
  const fill = Math.min(1, used / size);
  return { fill, unknown: false, high: fill >= 0.8 };
}

export const WORDS = {
  en: [
    "Pondering",
    "Noodling",
    "Percolating",
    "Mulling",
    "Tinkering",
    "Untangling",
    "Rummaging",
    "Whittling",
    "Puzzling",
    "Brewing",
    "Deliberating",
    "Digging",
    "Wrangling",
    "Simmering",
    "Fiddling",
    "Sifting",
    "Chewing",
    "Scheming",
    "Unpicking",
    "Ruminating",
  ],
  fr: [
    "Cogitation",
    "Mijotage",
    "Tergiversation",
    "Bricolage",
    "Démêlage",
    "Rumination",
    "Tâtonnement",
    "Fouille",
    "Infusion",
    "Gribouillage",
    "Décorticage",
    "Élucubration",
    "Macération",
    "Farfouillage",
    "Triturage",
    "Réflexion",
    "Bidouillage",
    "Manigance",
    "Marinade",
    "Rêvasserie",
  ],
};

export const elapsedSeconds = (now: number, since: number) => (since > 0 ? Math.max(0, Math.round((now - since) / 1000)) : 0);

/** The word shown: it changes every 4 s, and each run of turns starts at its own word. */
export function wordIndex(elapsed: number, since: number): number {
  return (((Math.floor(elapsed / 4) + Math.floor(since / 1000)) % 20) + 20) % 20;
}

export function elapsedText(s: number): string {
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}
