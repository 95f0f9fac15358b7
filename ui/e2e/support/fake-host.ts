// A stand-in for the desktop shell's bridge, put on the page before its scripts. It has the
// bridge's shape (invoke, listen, unlisten, setTheme, updater) and answers the launcher's
// commands from a snapshot it keeps, the way the native side would; the test drives it from
// Node: events, the end of an install, what was called, the service's answers to the account
// commands and the self-update facility's.
import type { Page } from "playwright-core";
import type { Snapshot } from "./catalog";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// One scripted answer: a value, a rejection as the host would give it, or an answer held back
// under a name until the test gives it with `answer`.
export type Reply = { value: unknown } | { error: unknown } | { hold: string };

// The signed-in user as restore_session returns it.
export interface Profile {
  user: { name: string; email: string } | null;
  companies: { idcompany: number | string; name: string }[];
  warning: string | null;
}

// The service's clock in the code challenges below.
export const SERVER_NOW = 1_700_000_000;

// A second-factor challenge as the service sends it with `secondFactorRequired`.
export function codeChallenge(id = "a".repeat(32), token = "b".repeat(64)) {
  return {
    id,
    token,
    email: "a***@empresa.com",
    expiresAt: SERVER_NOW + 600,
    // Resending is allowed at once, so a test need not wait out the countdown.
    resendAt: SERVER_NOW,
    serverTime: SERVER_NOW,
    purpose: "login",
  };
}

// What a check finds; the fake gives it its resource id.
export interface Offer {
  version: string;
  body?: string | null;
  date?: string | null;
}

export type UpdateEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface HostSetup {
  // Answers scripted before the page's own scripts run, for what it asks at start.
  replies?: Record<string, Reply[]>;
  // The profile the service gives once signed in.
  profile?: Profile;
  // Billing overviews by company number; a company without one gets an empty overview.
  billing?: Record<string, unknown>;
  // A session remembered by an earlier start.
  remembered?: boolean;
}

interface Control {
  calls: Call[];
  themes: (string | null)[];
  snapshot: Snapshot;
  signedIn: boolean;
  offers: number[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  pendingInstalls(): string[];
  finishInstall(appId: string): void;
  failInstall(appId: string, message: string): void;
  script(name: string, replies: Reply[]): void;
  held(): string[];
  answer(label: string, reply: Reply): void;
  updateEvent(event: UpdateEvent): void;
  installingUpdate(): boolean;
  endUpdate(error: string | null): void;
}

// Where the fake keeps a remembered session across reloads, as the credential store would.
const REMEMBERED_KEY = "halvoren-fake-host.remembered";

type PageWindow = Window & { __HALVOREN_HOST__: unknown; __fakeHost: Control };

// Runs inside the page; everything it needs travels in its argument.
function defineFakeHost({
  initial,
  setup,
  rememberedKey,
}: {
  initial: Snapshot;
  setup: HostSetup;
  rememberedKey: string;
}) {
  const clone = <T>(value: T): T =>
    value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
  const snapshot = clone(initial);
  const profile: Profile = clone(setup.profile) ?? {
    user: { name: "Ana López", email: "ana@empresa.com" },
    companies: [{ idcompany: 7, name: "Talleres Ana" }],
    warning: null,
  };
  const billing = clone(setup.billing) ?? {};
  if (setup.remembered) {
    localStorage.setItem(rememberedKey, "1");
  }
  let signedIn = localStorage.getItem(rememberedKey) === "1";
  const replies = new Map<string, Reply[]>(Object.entries(clone(setup.replies) ?? {}));
  const heldReplies = new Map<string, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const offers = new Map<number, Offer>();
  let nextRid = 1;
  let update: { onEvent(event: unknown): void; resolve(v: null): void; reject(e: unknown): void }
    | null = null;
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
    // As the native side: without a session nothing is sent and the profile is empty.
    restore_session: () =>
      signedIn ? clone(profile) : { companies: [], user: null, warning: null },
    login: () => ({ user: clone(profile.user) }),
    account_details: ({ companyId }) => clone(billing[String(companyId)] ?? {}),
    logout: () => {
      signOut();
      return null;
    },
  };

  const signOut = () => {
    signedIn = false;
    localStorage.removeItem(rememberedKey);
    snapshot.settings.companyId = null;
  };

  // The next scripted answer for `name`, else the fake's own.
  const reply = (name: string, own: () => unknown): Promise<unknown> => {
    const next = replies.get(name)?.shift();
    if (!next) {
      return new Promise((resolve) => resolve(own()));
    }
    if ("hold" in next) {
      return new Promise((resolve, reject) => heldReplies.set(next.hold, { resolve, reject }));
    }
    return "error" in next
      ? Promise.reject(clone(next.error))
      : Promise.resolve(clone(next.value));
  };

  // What the native side does after the service answered.
  const after: Record<string, (answer: unknown, args: Record<string, unknown>) => void> = {
    login: (answer, args) => {
      if (typeof answer === "object" && answer !== null && "user" in answer) {
        signedIn = true;
        snapshot.settings.companyId = null;
        if (args.remember === true) {
          localStorage.setItem(rememberedKey, "1");
        } else {
          localStorage.removeItem(rememberedKey);
        }
      }
    },
  };

  const control = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    themes: [] as (string | null)[],
    snapshot,
    get signedIn() {
      return signedIn;
    },
    get offers() {
      return Array.from(offers.keys());
    },
    emit,
    script(name: string, given: Reply[]) {
      replies.set(name, [...(replies.get(name) ?? []), ...given]);
    },
    held: () => Array.from(heldReplies.keys()),
    answer(label: string, given: Reply) {
      const waiting = heldReplies.get(label);
      if (!waiting) {
        throw new Error(`no answer is held as ${label}`);
      }
      heldReplies.delete(label);
      if ("hold" in given) {
        throw new Error("a held answer cannot be held again");
      }
      if ("error" in given) {
        waiting.reject(clone(given.error));
      } else {
        waiting.resolve(clone(given.value));
      }
    },
    // As the bridge delivers them: one at a time, after the call that caused them.
    updateEvent(event: unknown) {
      if (!update) {
        throw new Error("no update is being installed");
      }
      update.onEvent(clone(event));
    },
    installingUpdate: () => update !== null,
    endUpdate(error: string | null) {
      const running = update;
      if (!running) {
        throw new Error("no update is being installed");
      }
      update = null;
      if (error === null) {
        running.resolve(null);
      } else {
        running.reject(error);
      }
    },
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
      // A scripted command the fake has no answer of its own for, such as email_factor.
      if (!command && !replies.get(cmd)?.length) {
        return Promise.reject(`No se encontró la orden «${cmd}».`);
      }
      return new Promise((resolve, reject) =>
        later(() => {
          reply(cmd, () => command!(given)).then((answer) => {
            after[cmd]?.(answer, given);
            resolve(answer);
          }, reject);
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
    // The bridge's shapes: header names in lower case as the native side reads them, an offer
    // held under a resource id until closed, progress events as {event, data}, rejections as
    // the facility's text.
    updater: Object.freeze({
      check(options?: { timeout?: number; headers?: Record<string, string> }) {
        const headers: Record<string, string> = {};
        for (const [name, value] of Object.entries(options?.headers ?? {})) {
          headers[name.toLowerCase()] = value;
        }
        control.calls.push({
          cmd: "updater.check",
          args: { timeout: options?.timeout ?? null, headers },
        });
        return reply("updater.check", () => null).then((found) => {
          if (!found) {
            return null;
          }
          const offer = found as Offer;
          const rid = nextRid++;
          offers.set(rid, offer);
          return {
            rid,
            version: offer.version,
            body: offer.body ?? null,
            currentVersion: snapshot.version,
            date: offer.date ?? null,
            rawJson: { version: offer.version, notes: offer.body ?? null },
          };
        });
      },
      downloadAndInstall(rid: number, onEvent: (event: unknown) => void) {
        control.calls.push({ cmd: "updater.downloadAndInstall", args: { rid } });
        if (!offers.has(rid)) {
          return Promise.reject("La actualización indicada ya no existe.");
        }
        if (update) {
          return Promise.reject("Ya se está instalando una actualización.");
        }
        return new Promise((resolve, reject) => {
          update = {
            onEvent: (event) => later(() => onEvent(event)),
            resolve: (value) => later(() => resolve(value)),
            reject: (error) => later(() => reject(error)),
          };
        });
      },
      close(rid: number) {
        control.calls.push({ cmd: "updater.close", args: { rid } });
        offers.delete(rid);
        return Promise.resolve(null);
      },
    }),
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__HALVOREN_HOST__", { value: host, ...fixed });
  Object.defineProperty(window, "__fakeHost", { value: control, ...fixed });
}

export class FakeHost {
  constructor(private readonly page: Page) {}

  static async install(
    page: Page,
    snapshot: Snapshot,
    setup: HostSetup = {},
  ): Promise<FakeHost> {
    await page.addInitScript(defineFakeHost, {
      initial: snapshot,
      setup,
      rememberedKey: REMEMBERED_KEY,
    });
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

  // Queues answers for a command, or for "updater.check"; each call takes the next one, and
  // without one the fake answers as the native side would.
  script(name: string, ...replies: Reply[]): Promise<void> {
    return this.page.evaluate(
      ({ name, replies }) => (window as unknown as PageWindow).__fakeHost.script(name, replies),
      { name, replies },
    );
  }

  // Names of the answers held back and not given yet.
  held(): Promise<string[]> {
    return this.page.evaluate(() => (window as unknown as PageWindow).__fakeHost.held());
  }

  answer(label: string, reply: Reply): Promise<void> {
    return this.page.evaluate(
      ({ label, reply }) => (window as unknown as PageWindow).__fakeHost.answer(label, reply),
      { label, reply },
    );
  }

  signedIn(): Promise<boolean> {
    return this.page.evaluate(() => (window as unknown as PageWindow).__fakeHost.signedIn);
  }

  // Resource ids of the update offers the shell still holds.
  offers(): Promise<number[]> {
    return this.page.evaluate(() => (window as unknown as PageWindow).__fakeHost.offers);
  }

  installingUpdate(): Promise<boolean> {
    return this.page.evaluate(() =>
      (window as unknown as PageWindow).__fakeHost.installingUpdate(),
    );
  }

  updateEvent(event: UpdateEvent): Promise<void> {
    return this.page.evaluate(
      (given) => (window as unknown as PageWindow).__fakeHost.updateEvent(given),
      event,
    );
  }

  // Ends the running download and install: installed, or failed with the facility's text.
  endUpdate(error: string | null = null): Promise<void> {
    return this.page.evaluate(
      (given) => (window as unknown as PageWindow).__fakeHost.endUpdate(given),
      error,
    );
  }
}
