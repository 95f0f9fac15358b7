// The snapshot that the fake host starts from: a trusted catalog for this platform with
// something in every state a card can show.
//   telar, corrillo   installed, a newer stable release (updates)
//   clientela         installed at its latest release
//   talonario         installable, not installed; cuadrante too, over a gigabyte
//   arqueo            published, but its only release has no package for this platform
//   pregon, ostrana   web applications; catalejo coming soon, no web address

import type { Settings, Snapshot as PageSnapshot } from "../../src/types";

export type { Settings };

export const PLATFORM = "windows-x86_64";

export interface Package {
  url: string;
  sha256: string;
  signature: string;
  size: number;
  kind: string;
  executable: string;
  productCode: string | null;
  uninstallExecutable: string | null;
  packageId: string | null;
  nativeVersion: string | null;
}

export interface Release {
  version: string;
  channel: "stable" | "beta";
  notes: string;
  publishedAt: string;
  packages: Record<string, Package>;
}

export interface Application {
  id: string;
  name: string;
  tagline: string;
  description: string;
  category: string;
  icon: string;
  accent: string;
  webUrl: string | null;
  status: "published" | "coming_soon" | "web";
  releases: Release[];
}

export interface Installation {
  appId: string;
  name: string | null;
  version: string | null;
  executable: string;
  kind: string;
  installedAt: number;
  managed: boolean;
  uninstallExecutable: string | null;
  productCode: string | null;
}

// The page's own snapshot, with the catalog and installation records in full as the native
// side sends them.
export interface Snapshot extends Omit<PageSnapshot, "catalog" | "installations"> {
  catalog: Omit<PageSnapshot["catalog"], "apps"> & { apps: Application[] };
  installations: Installation[];
}

function release(
  appId: string,
  version: string,
  size: number,
  extra: Partial<Release> = {},
  platform = PLATFORM,
): Release {
  return {
    version,
    channel: "stable",
    notes: "",
    publishedAt: "2026-11-20T09:00:00Z",
    packages: {
      [platform]: {
        url: `https://updates.halvoren.com/apps/${appId}/${version}/${appId}-${version}.msi`,
        sha256: "a".repeat(64),
        signature: "dW50cnVzdGVkIGNvbW1lbnQ=",
        size,
        kind: "msi",
        executable: `{programfiles}/Halvoren/${appId}/${appId}.exe`,
        productCode: "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
        uninstallExecutable: null,
        packageId: null,
        nativeVersion: null,
      },
    },
    ...extra,
  };
}

function app(
  id: string,
  name: string,
  category: string,
  accent: string,
  fields: Partial<Application>,
): Application {
  return {
    id,
    name,
    tagline: `${name} para tu equipo.`,
    description: `La herramienta de ${category.toLowerCase()} de la Suite Halvoren.`,
    category,
    icon: `/apps/${id}.svg`,
    accent,
    webUrl: `https://halvoren.com/apps/${id}`,
    status: "published",
    releases: [],
    ...fields,
  };
}

function installation(appId: string, name: string, version: string | null): Installation {
  return {
    appId,
    name,
    version,
    executable: `C:\\Program Files\\Halvoren\\${appId}\\${appId}.exe`,
    kind: "msi",
    installedAt: 1764000000,
    managed: true,
    uninstallExecutable: null,
    productCode: "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
  };
}

export function trustedSnapshot(settings: Partial<Settings> = {}): Snapshot {
  const apps = [
    app("telar", "Telar", "Organización", "#4f6bed", {
      description: "Tableros compartidos, tareas y calendarios para todo el equipo.",
      releases: [
        release("telar", "1.3.0-beta.1", 61_000_000, { channel: "beta" }),
        release("telar", "1.2.0", 60_400_000, {
          notes: "Tableros más rápidos.\nNuevas vistas de calendario.",
        }),
        release("telar", "1.0.0", 58_000_000),
      ],
    }),
    app("corrillo", "Corrillo", "Comunicación", "#0f9d8a", {
      releases: [release("corrillo", "2.1.0", 35_750_000)],
    }),
    app("talonario", "Talonario", "Finanzas", "#c2410c", {
      description: "Facturas, cobros y gastos en un solo lugar.",
      releases: [release("talonario", "3.0.0", 48_500_000)],
    }),
    app("clientela", "Clientela", "Ventas", "#d9466f", {
      icon: "/apps/clientela.png",
      releases: [release("clientela", "1.4.0", 72_100_000, { notes: "Mejoras de estabilidad." })],
    }),
    app("cuadrante", "Cuadrante", "Organización", "#7c5cd6", {
      webUrl: null,
      releases: [release("cuadrante", "0.9.0", 1_250_000_000)],
    }),
    app("pregon", "Pregón", "Comunicación", "#e08a1e", { status: "web" }),
    app("catalejo", "Catalejo", "Finanzas", "#3d5a80", { status: "coming_soon", webUrl: null }),
    app("ostrana", "Ostrana", "Plataforma", "#1f3a93", {
      status: "web",
      icon: "/apps/ostrana.png",
      webUrl: "https://halvoren.com/dashboard",
    }),
    app("arqueo", "Arqueo", "Finanzas", "#2f8f4e", {
      icon: "/apps/arqueo.png",
      releases: [release("arqueo", "1.0.0", 20_000_000, {}, "darwin-aarch64")],
    }),
  ];
  return {
    catalog: {
      schemaVersion: 1,
      revision: 42,
      generatedAt: 1764000000,
      expiresAt: 4102444800,
      apps,
    },
    installations: [
      installation("telar", "Telar", "1.0.0"),
      installation("corrillo", "Corrillo", "2.0.0"),
      installation("clientela", "Clientela", "1.4.0"),
    ],
    settings: {
      theme: "dark",
      channel: "stable",
      checkOnStartup: false,
      closeToTray: true,
      companyId: null,
      deviceId: "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
      ...settings,
    },
    platform: PLATFORM,
    version: "0.1.11",
    catalogTrusted: true,
    catalogExpired: false,
    releaseSigningConfigured: true,
    selfUpdateConfigured: true,
    apiUrl: "https://api.halvoren.com",
    releasesUrl: "https://updates.halvoren.com",
  };
}
