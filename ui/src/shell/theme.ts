import { useEffect, useState } from "react";
import { errorMessage } from "../helpers";
import { inHost, setWindowTheme } from "../host";
import type { Notify } from "../useLauncher";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

// Follows the system's dark-mode preference while the page lives.
function useSystemDark(): boolean {
  const [dark, setDark] = useState(systemPrefersDark);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") {
      return;
    }
    const query = window.matchMedia(DARK_QUERY);
    const changed = () => setDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  return dark;
}

// The page's colour theme: the chosen one, or the system's for "system" and before the first
// snapshot.
export function useDocumentTheme(theme: string | undefined): void {
  const systemDark = useSystemDark();
  useEffect(() => {
    const applied = theme && theme !== "system" ? theme : systemDark ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", applied);
  }, [theme, systemDark]);
}

// The native window's theme, inside the host: light, dark, or none to follow the system.
export function useWindowTheme(theme: string | undefined, notify: Notify): void {
  useEffect(() => {
    if (!inHost || !theme) {
      return;
    }
    const native = theme === "light" || theme === "dark" ? theme : null;
    setWindowTheme(native).catch((error: unknown) => notify(errorMessage(error), true));
  }, [theme, notify]);
}
