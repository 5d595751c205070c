import { prefsApi } from "./api";
import { createStore, useStore } from "./store";
import { quietly } from "../quietly";

export type Theme = "light" | "dark";

const THEME_KEY = "theme";
const store = createStore<Theme>("dark");

function apply(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
}

function systemPrefersLight(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: light)").matches;
  } catch {
    return false;
  }
}

/** At page start: the stored theme, else the system's preference, else dark. */
export function initTheme(): Theme {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch {
    stored = null;
  }
  const theme: Theme = stored ? (stored === "light" ? "light" : "dark") : systemPrefersLight() ? "light" : "dark";
  store.set(theme);
  apply(theme);
  return theme;
}

export const themeStore = {
  get: store.get,
  subscribe: store.subscribe,
  init: initTheme,
  /** Applies the theme at once and tells the back end, which opens new windows on the matching background. */
  set(theme: Theme): void {
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // The theme still applies to this page.
    }
    apply(theme);
    store.set(theme);
    prefsApi.write(THEME_KEY, theme).catch(quietly("the theme is kept in this page's storage too; the next choice writes it again"));
  },
};

export function useTheme(): Theme {
  return useStore(themeStore);
}
