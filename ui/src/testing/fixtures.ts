import type { Application, Release, Snapshot } from "../types";

export const PLATFORM = "windows-x86_64";

export function release(version: string, channel = "stable", platforms = [PLATFORM], size = 52_400_000): Release {
  return {
    version,
    channel,
    notes: `Notas de ${version}`,
    publishedAt: 0,
    packages: Object.fromEntries(platforms.map((key) => [key, { size, kind: "msi" }])),
  };
}

export function app(id: string, fields: Partial<Application> = {}): Application {
  return {
    id,
    name: id[0].toUpperCase() + id.slice(1),
    tagline: `Lema de ${id}`,
    description: `Descripción de ${id}`,
    category: "Organización",
    accent: "#4f6bed",
    icon: `/apps/${id}.svg`,
    webUrl: `https://halvoren.com/apps/${id}`,
    status: "published",
    releases: [],
    ...fields,
  };
}

export function snapshot(fields: Partial<Snapshot> = {}): Snapshot {
  return {
    catalog: { schemaVersion: 1, revision: 3, generatedAt: 0, expiresAt: 0, apps: [] },
    installations: [],
    settings: {
      theme: "light",
      channel: "stable",
      checkOnStartup: false,
      closeToTray: true,
      companyId: null,
      deviceId: "c0ffee00-0000-4000-8000-000000000000",
    },
    platform: PLATFORM,
    version: "0.1.11",
    catalogTrusted: true,
    catalogExpired: false,
    releaseSigningConfigured: true,
    selfUpdateConfigured: true,
    apiUrl: "https://api.halvoren.com",
    releasesUrl: "https://updates.halvoren.com",
    ...fields,
  };
}

export const withApps = (apps: Application[], fields: Partial<Snapshot> = {}) =>
  snapshot({ ...fields, catalog: { ...snapshot().catalog, apps } });
