import { host } from "./host";
import { PAGE_VERSION, PRODUCT, previewCatalog } from "./product";
import type { CommandError, Settings, Snapshot } from "./types";

export const PREVIEW_PREFERENCES_KEY = "halvoren.launcher.preview.preferences";
export const NEEDS_LAUNCHER =
  "Esta función necesita Halvoren Launcher instalado. En el navegador estás viendo la interfaz y el catálogo incluido.";
export const OFFICIAL_LINKS_ONLY = "Solo se pueden abrir enlaces oficiales de Halvoren.";

// Sends a named command to the native side, or, outside the host, to the browser preview. A
// rejection reaches the caller as the host gave it: a command error object or a text.
export function callCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (host) {
    return host.invoke(name, args) as Promise<T>;
  }
  return preview(name, args) as Promise<T>;
}

function readStoredPreferences(): Record<string, unknown> {
  try {
    const text = window.localStorage.getItem(PREVIEW_PREFERENCES_KEY);
    if (text === null) {
      return {};
    }
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

// Only absent and null values take the default: a stored false or empty text stays.
function stored<T>(value: unknown, fallback: T): T {
  return value === undefined || value === null ? fallback : (value as T);
}

export function previewSettings(): Settings {
  const saved = readStoredPreferences();
  return {
    theme: stored(saved.theme, "system"),
    channel: stored(saved.channel, "stable"),
    checkOnStartup: stored(saved.checkOnStartup, true),
    closeToTray: stored(saved.closeToTray, true),
    companyId: null,
    deviceId: "browser-preview",
  };
}

function previewSnapshot(): Snapshot {
  return {
    catalog: previewCatalog,
    installations: [],
    settings: previewSettings(),
    platform: "browser",
    version: PAGE_VERSION,
    catalogTrusted: false,
    catalogExpired: false,
    releaseSigningConfigured: false,
    selfUpdateConfigured: false,
    apiUrl: PRODUCT.apiBase,
    releasesUrl: PRODUCT.catalogBase,
  };
}

function isOfficialHost(hostname: string): boolean {
  const domain = PRODUCT.serviceDomain;
  return hostname === domain || hostname.endsWith(`.${domain}`);
}

const refusal = (message: string): CommandError => ({ message });

async function preview(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case "get_snapshot":
      return previewSnapshot();
    case "save_settings": {
      const settings = { ...previewSettings(), ...args } as Settings;
      window.localStorage.setItem(PREVIEW_PREFERENCES_KEY, JSON.stringify(settings));
      return settings;
    }
    case "open_link": {
      const url = new URL(String(args.url));
      if (url.protocol !== "https:" || !isOfficialHost(url.hostname)) {
        throw refusal(OFFICIAL_LINKS_ONLY);
      }
      window.open(url.href, "_blank", "noopener,noreferrer");
      return undefined;
    }
    default:
      throw refusal(NEEDS_LAUNCHER);
  }
}
