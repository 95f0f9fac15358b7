import { vi } from "vitest";
import type { CheckOptions, HalvorenHost, HostEvent, HostUpdater, LauncherUpdate, UpdateEvent } from "../host";

type Answer = (args: Record<string, unknown>) => unknown;

// What a scripted check finds: the offered version and its notes, or none.
export type Offer = { version: string; body?: string | null } | null;

export interface UpdaterScript {
  check?: (options: CheckOptions | undefined) => Offer | Promise<Offer>;
  install?: (onEvent: (event: UpdateEvent) => void, rid: number) => unknown;
}

export const NO_UPDATER = "La actualización automática no está disponible.";
export const UNKNOWN_UPDATE = "La actualización indicada ya no existe.";

// A scripted stand-in for the shell's self-update facility. Like the shell it holds every offer
// it hands out under a new id until the page closes it, and refuses to install a closed one.
export class FakeUpdater implements HostUpdater {
  checks: (CheckOptions | undefined)[] = [];
  installs: number[] = [];
  closed: number[] = [];
  held = new Set<number>();
  private nextRid = 1;

  constructor(public script: UpdaterScript = {}) {}

  check = vi.fn(async (options?: CheckOptions): Promise<LauncherUpdate | null> => {
    this.checks.push(options);
    const found = await (this.script.check ? this.script.check(options) : null);
    if (!found) {
      return null;
    }
    const rid = this.nextRid++;
    this.held.add(rid);
    return {
      rid,
      version: found.version,
      body: found.body ?? null,
      currentVersion: "0.1.11",
      date: null,
      rawJson: { version: found.version },
    };
  });

  downloadAndInstall = vi.fn(async (rid: number, onEvent: (event: UpdateEvent) => void) => {
    this.installs.push(rid);
    if (!this.script.install) {
      throw NO_UPDATER;
    }
    if (!this.held.has(rid)) {
      throw UNKNOWN_UPDATE;
    }
    await this.script.install(onEvent, rid);
    return null;
  });

  close = vi.fn(async (rid: number) => {
    this.closed.push(rid);
    this.held.delete(rid);
    return null;
  });
}

// A scripted stand-in for the desktop host. Each command answers through its script (a value,
// or a function of the arguments that may return a promise or throw); events go to the
// registered listeners.
export class FakeHost implements HalvorenHost {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  themes: ("light" | "dark" | null)[] = [];
  listeners = new Map<number, { event: string; handler: (event: HostEvent) => void }>();
  private nextId = 1;

  constructor(
    public script: Record<string, Answer> = {},
    public updater: FakeUpdater = new FakeUpdater(),
  ) {}

  invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    this.calls.push({ cmd, args });
    const answer = this.script[cmd];
    if (!answer) {
      throw `No se encontró la orden «${cmd}».`;
    }
    return answer(args);
  });

  listen = vi.fn(async (event: string, handler: (event: HostEvent) => void) => {
    const id = this.nextId++;
    this.listeners.set(id, { event, handler });
    return id;
  });

  unlisten = vi.fn((_event: string, id: number) => {
    this.listeners.delete(id);
  });

  setTheme = vi.fn(async (theme: "light" | "dark" | null) => {
    this.themes.push(theme);
    return null;
  });

  emit(event: string, payload: unknown) {
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event === event) {
        listener.handler({ event, id, payload });
      }
    }
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }
}

// A promise settled from outside, to hold a command while a test looks at the page.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Loads the page's modules afresh with the host in place, as the desktop shell does before the
// page's scripts run.
export async function withHost<T>(host: FakeHost | undefined, load: () => Promise<T>): Promise<T> {
  vi.resetModules();
  if (host) {
    window.__HALVOREN_HOST__ = host;
  } else {
    delete window.__HALVOREN_HOST__;
  }
  return load();
}
