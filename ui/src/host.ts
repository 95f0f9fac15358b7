// The bridge that the desktop shell puts on the page's global object. Outside the shell (an
// ordinary browser) it is absent and the page runs its browser preview.

export interface HostEvent {
  event: string;
  id: number;
  payload: unknown;
}

// A newer launcher that a check found. The shell holds it under `rid` until it is closed.
export interface LauncherUpdate {
  rid: number;
  version: string;
  body?: string | null;
  currentVersion: string;
  date?: string | null;
  rawJson: unknown;
}

// What a download and install reports on its way, in this order.
export type UpdateEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface CheckOptions {
  // Milliseconds for the whole request.
  timeout?: number;
  headers?: Record<string, string>;
}

// The shell's self-update facility. Rejections carry the facility's own text.
export interface HostUpdater {
  check(options?: CheckOptions): Promise<LauncherUpdate | null>;
  downloadAndInstall(rid: number, onEvent: (event: UpdateEvent) => void): Promise<unknown>;
  close(rid: number): Promise<unknown>;
}

export interface HalvorenHost {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<number>;
  unlisten(event: string, id: number): void;
  setTheme(theme: "light" | "dark" | null): Promise<unknown>;
  updater: HostUpdater;
}

declare global {
  interface Window {
    __HALVOREN_HOST__?: HalvorenHost;
  }
}

// Read once: the flag never changes while the page lives.
export const host: HalvorenHost | undefined = window.__HALVOREN_HOST__ || undefined;
export const inHost = Boolean(host);

// Registers a handler for a native event; resolves to the function that removes it.
export async function listenHost(
  name: string,
  handler: (payload: unknown) => void,
): Promise<() => void> {
  if (!host) {
    return () => undefined;
  }
  const id = await host.listen(name, (event) => handler(event.payload));
  return () => host.unlisten(name, id);
}

// Sets the native window's theme; null follows the system.
export function setWindowTheme(theme: "light" | "dark" | null): Promise<unknown> {
  if (!host) {
    return Promise.resolve(null);
  }
  return host.setTheme(theme);
}
