// A stand-in for the desktop shell's bridge, put on the page before its scripts. It has the
// bridge's shape (invoke, listen, unlisten, setTheme, updater) and answers the launcher's
// commands from a snapshot it keeps, the way the native side would; the test drives it from
// Node: events, the end of an install, what was called.
import type { Page } from "playwright-core";
import type { Snapshot } from "./catalog";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Control {
  calls: Call[];
  themes: (string | null)[];
  snapshot: Snapshot;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  pendingInstalls(): string[];
  finishInstall(appId: string): void;
  failInstall(appId: string, message: string): void;
}

type PageWindow = Window & { __HALVOREN_HOST__: unknown; __fakeHost: Control };

// Runs inside the page; everything it needs travels in its argument.
function defineFakeHost(initial: Snapshot) {
  const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
  const snapshot = clone(initial);
  const listeners = new Map<string, Map<number, (event: unknown) => void>>();
  const pending = new Map<string, { resolve(v: null): void; reject(e: unknown): void }>();
  let nextId = 1;
  const fail = (message: string) => ({ message, status: null, captcha: null });
  const later = (work: () => void) => setTimeout(work, 0);

  const emit = (event: string, payload: unknown) => {
    for (const [id, handler] of Array.from(listeners.get(event) ?? [])) {
      handler({ event, id, payload: clone(payload) });
    }
  };
  // The fixtures list each application's releases newest first.
  const fittingRelease = (appId: string) => {
    const app = snapshot.catalog.apps.find((a) => a.id === appId);
    return app?.releases.find(
      (r) =>
        (snapshot.settings.channel === "beta" || r.channel === "stable") &&
        snapshot.platform in r.packages,
    );
  };
  const latestVersion = (appId: string) => fittingRelease(appId)?.version ?? null;
  const packageSize = (appId: string) =>
    fittingRelease(appId)?.packages[snapshot.platform].size ?? 0;
  const progress = (appId: string, phase: string, message: string, cancellable: boolean) => {
    const size = phase === "error" || phase === "cancelled" ? 0 : packageSize(appId);
    emit("installation-progress", {
      appId, phase, received: size, total: size, message, cancellable, bytesPerSecond: null,
    });
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_snapshot: () => clone(snapshot),
    refresh_catalog: () => clone(snapshot),
    save_settings: (args) => {
      snapshot.settings = { ...snapshot.settings, ...clone(args) } as Snapshot["settings"];
      return clone(snapshot.settings);
    },
    install_app: ({ appId }) => {
      if (pending.has(String(appId))) {
        throw fail(
          "Otro actualizador está trabajando con esta aplicación. Espera a que termine.",
        );
      }
      return new Promise((resolve, reject) => pending.set(String(appId), { resolve, reject }));
    },
    // As the native side does: the download stops, the install ends with its own text.
    cancel_install: ({ appId }) => {
      const id = String(appId);
      later(() => control.failInstall(id, "Descarga cancelada.", "cancelled"));
      return null;
    },
    uninstall_app: ({ appId }) => {
      snapshot.installations = snapshot.installations.filter((i) => i.appId !== appId);
      return null;
    },
    open_app: () => null,
    open_link: () => null,
  };

  const control = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    themes: [] as (string | null)[],
    snapshot,
    emit,
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
    pendingInstalls: () => Array.from(pending.keys()),
    finishInstall(appId: string) {
      const install = pending.get(appId);
      if (!install) {
        throw new Error(`no install of ${appId} is running`);
      }
      pending.delete(appId);
      const version = latestVersion(appId);
      const installation = snapshot.installations.find((i) => i.appId === appId);
      if (installation) {
        installation.version = version;
      } else {
        const app = snapshot.catalog.apps.find((a) => a.id === appId);
        snapshot.installations.push({
          appId, name: app?.name ?? appId, version, kind: "msi",
          executable: `C:\\Program Files\\Halvoren\\${appId}\\${appId}.exe`,
          installedAt: 1767225600, managed: true, uninstallExecutable: null,
          productCode: "{00000000-0000-4000-8000-000000000000}",
        });
      }
      progress(
        appId,
        "installing",
        "El instalador del sistema está trabajando. Completa sus pasos y permisos.",
        false,
      );
      progress(appId, "complete", "Aplicación lista para abrir.", false);
      install.resolve(null);
    },
    failInstall(appId: string, message: string, phase = "error") {
      const install = pending.get(appId);
      if (!install) {
        return;
      }
      pending.delete(appId);
      progress(appId, phase, message, false);
      install.reject(fail(message));
    },
  };

  const host = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown> | null) {
      const given = args ?? {};
      control.calls.push({ cmd, args: clone(given) });
      const command = commands[cmd];
      if (!command) {
        return Promise.reject(`No se encontró la orden «${cmd}».`);
      }
      return new Promise((resolve, reject) =>
        later(() => {
          try {
            Promise.resolve(command(given)).then(resolve, reject);
          } catch (error) {
            reject(error);
          }
        }),
      );
    },
    listen(event: string, handler: (event: unknown) => void) {
      const id = nextId++;
      if (!listeners.has(event)) {
        listeners.set(event, new Map());
      }
      listeners.get(event)!.set(id, handler);
      return Promise.resolve(id);
    },
    unlisten(event: string, id: number) {
      listeners.get(event)?.delete(id);
    },
    setTheme(theme: string | null) {
      control.themes.push(theme === undefined ? null : theme);
      return Promise.resolve(null);
    },
    updater: Object.freeze({
      check: () => Promise.resolve(null),
      downloadAndInstall: () =>
        Promise.reject("La actualización automática no está disponible."),
      close: () => Promise.resolve(null),
    }),
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__HALVOREN_HOST__", { value: host, ...fixed });
  Object.defineProperty(window, "__fakeHost", { value: control, ...fixed });
}

export class FakeHost {
  constructor(private readonly page: Page) {}

  static async install(page: Page, snapshot: Snapshot): Promise<FakeHost> {
    await page.addInitScript(defineFakeHost, snapshot);
    return new FakeHost(page);
  }

  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate(
      (name) =>
        (window as unknown as PageWindow).__fakeHost.calls.filter((c) => !name || c.cmd === name),
      cmd,
    );
  }

  themes(): Promise<(string | null)[]> {
    return this.page.evaluate(() => (window as unknown as PageWindow).__fakeHost.themes);
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(
      ({ event, payload }) => (window as unknown as PageWindow).__fakeHost.emit(event, payload),
      { event, payload },
    );
  }

  listenerCount(event: string): Promise<number> {
    return this.page.evaluate(
      (name) => (window as unknown as PageWindow).__fakeHost.listenerCount(name),
      event,
    );
  }

  pendingInstalls(): Promise<string[]> {
    return this.page.evaluate(() => (window as unknown as PageWindow).__fakeHost.pendingInstalls());
  }

  // Changes the stored settings, as another window or an earlier start would have; the page
  // sees them with its next snapshot.
  changeSettings(patch: Record<string, unknown>): Promise<void> {
    return this.page.evaluate((given) => {
      const control = (window as unknown as PageWindow).__fakeHost;
      Object.assign(control.snapshot.settings, given);
    }, patch);
  }

  finishInstall(appId: string): Promise<void> {
    return this.page.evaluate(
      (id) => (window as unknown as PageWindow).__fakeHost.finishInstall(id),
      appId,
    );
  }
}
