import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { getCurrentWindow, isDesktopShell, type Theme } from "../lib/shell";
import { readRaw, writeRaw } from "../lib/persist";

export type ThemeChoice = "light" | "dark" | "system";

export const THEME_KEY = "tarnwick-ui-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

interface ThemeContextValue {
  /** The stored choice; a value other than the three is kept and applied as a class of its own. */
  theme: string;
  setTheme(theme: ThemeChoice): void;
}

const ThemeContext = createContext<ThemeContextValue>({ theme: "system", setTheme: () => {} });

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}

function applyClass(value: string): void {
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  if (value) root.classList.add(value);
}

function mediaQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

/**
 * Follows "system": the media query at once, then the window's own answer and its
 * theme-changed events; the media query's changes where the window cannot tell.
 * Returns the clean-up; answers arriving after it are dropped.
 */
function followSystem(): () => void {
  let gone = false;
  let stopMedia: (() => void) | null = null;
  let stopWindow: (() => void) | null = null;

  const query = mediaQuery();
  applyClass(query?.matches ? "dark" : "light");

  const listenMedia = () => {
    if (gone || stopMedia || !query) return;
    const onChange = (e: MediaQueryListEvent) => applyClass(e.matches ? "dark" : "light");
    if (typeof query.addEventListener === "function") {
      query.addEventListener("change", onChange);
      stopMedia = () => query.removeEventListener("change", onChange);
    } else {
      query.addListener(onChange);
      stopMedia = () => query.removeListener(onChange);
    }
  };

  const label = isDesktopShell() ? window.__TARNWICK_IPC__?.label : undefined;
  if (!label) {
    listenMedia();
  } else {
    const win = getCurrentWindow();
    win
      .theme()
      .then((t: Theme | null) => {
        if (!gone && t) applyClass(t);
      })
      .catch(listenMedia);
    win
      .onThemeChanged((e) => {
        if (!gone && e.payload) applyClass(e.payload);
      })
      .then((unlisten) => {
        if (gone) unlisten();
        else stopWindow = unlisten;
      })
      .catch(listenMedia);
  }

  return () => {
    gone = true;
    stopMedia?.();
    stopWindow?.();
  };
}

export function ThemeProvider({
  children,
  defaultTheme = "system",
  storageKey = THEME_KEY,
}: {
  children: ReactNode;
  defaultTheme?: ThemeChoice;
  storageKey?: string;
}) {
  const [theme, setThemeState] = useState<string>(() => readRaw(storageKey) ?? defaultTheme);

  useEffect(() => {
    if (theme === "system") return followSystem();
    applyClass(theme);
    return undefined;
  }, [theme]);

  const setTheme = useCallback(
    (value: ThemeChoice) => {
      try {
        writeRaw(storageKey, value);
      } catch (e) {
        console.error("[Theme] Failed to store theme:", e);
      }
      setThemeState(value);
    },
    [storageKey],
  );

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
