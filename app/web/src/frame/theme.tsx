// The theme on the root element (data-theme and the "dark" class) and, in
// the desktop, on the native window.
import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from "react";
import { track } from "./analytics";
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { THEME, useSetting, type Theme } from "./settings";

interface ThemeValue {
  theme: Theme;
  setTheme: (t: Theme) => void;
  // From the workspace (context menu, appearance tab): also recorded.
  toggle: () => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.dataset.theme = theme;
  root.classList.toggle("dark", theme === "dark");
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useSetting(THEME);
  useEffect(() => {
    applyTheme(document.documentElement, theme);
    if (isDesktop) callCommand("window_sync_theme", { dark: theme === "dark" }).catch(() => {});
  }, [theme]);
  const toggle = useCallback(() => {
    setTheme((t) => (t === "dark" ? "light" : "dark"));
    track("feature.used", { feature: "dark_mode" });
  }, [setTheme]);
  const value = useMemo(() => ({ theme, setTheme, toggle }), [theme, setTheme, toggle]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error("useTheme outside ThemeProvider");
  return v;
}
