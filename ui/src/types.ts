// The records the page reads from the native side.

export type Theme = "light" | "dark" | "system";
export type Channel = "stable" | "beta";

export interface Package {
  url?: string;
  size: number;
  sha256?: string;
  signature?: string;
  kind?: string;
  [key: string]: unknown;
}

export interface Release {
  version: string;
  channel: string;
  notes?: string | null;
  packages: Record<string, Package>;
  [key: string]: unknown;
}

export interface Application {
  id: string;
  name: string;
  tagline: string;
  description: string;
  category: string;
  accent: string;
  icon: string;
  webUrl: string | null;
  status: string;
  releases: Release[];
}

export interface Catalog {
  schemaVersion: number;
  revision: number;
  generatedAt: number;
  expiresAt: number;
  apps: Application[];
}

export interface Installation {
  appId: string;
  name?: string;
  version: string | null;
  [key: string]: unknown;
}

export interface Settings {
  theme: string;
  channel: string;
  checkOnStartup: boolean;
  closeToTray: boolean;
  companyId: number | null;
  deviceId: string;
}

export interface Snapshot {
  catalog: Catalog;
  installations: Installation[];
  settings: Settings;
  platform: string;
  version: string;
  catalogTrusted: boolean;
  catalogExpired: boolean;
  releaseSigningConfigured: boolean;
  selfUpdateConfigured: boolean;
  apiUrl: string;
  releasesUrl: string;
}

export type Phase = "downloading" | "verifying" | "installing" | "complete" | "error" | "cancelled";

export interface InstallationProgress {
  appId: string;
  phase: Phase | string;
  received: number;
  total: number;
  message: string;
  cancellable: boolean;
  bytesPerSecond?: number | null;
}

export interface CommandError {
  message: string;
  status?: number | null;
  captcha?: unknown;
}
