import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeHost, withHost } from "./testing/fakeHost";
import { snapshot } from "./testing/fixtures";
import type { Snapshot } from "./types";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

async function start(host: FakeHost | undefined) {
  const { useLauncher } = await withHost(host, () => import("./useLauncher"));
  const notify = vi.fn();
  const hook = renderHook(() => useLauncher(notify));
  return { ...hook, notify };
}

const settled = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("useLauncher start-up", () => {
  it.each([
    ["check-on-start and signing configured", true, true, ["get_snapshot", "refresh_catalog"]],
    ["check-on-start off", false, true, ["get_snapshot"]],
    ["signing not configured", true, false, ["get_snapshot"]],
  ])("%s", async (_, checkOnStartup, releaseSigningConfigured, expected) => {
    const first = snapshot({ releaseSigningConfigured });
    first.settings.checkOnStartup = checkOnStartup;
    const refreshed = snapshot({ version: "refreshed" });
    const host = new FakeHost({ get_snapshot: () => first, refresh_catalog: () => refreshed });
    const { result, notify } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    await settled();
    expect(host.commands()).toEqual(expected);
    expect(result.current.snapshot?.version).toBe(expected.length > 1 ? "refreshed" : "0.1.11");
    // A silent refresh tells nobody.
    expect(notify).not.toHaveBeenCalled();
  });

  it("makes no refresh outside the host, where signing is not configured", async () => {
    const { result } = await start(undefined);
    await waitFor(() => expect(result.current.snapshot?.platform).toBe("browser"));
    await settled();
    expect(result.current.refreshing).toBe(false);
  });

  it("keeps the failure after a failed start and a successful retry", async () => {
    let fail = true;
    const host = new FakeHost({
      get_snapshot: () => {
        if (fail) {
          throw { message: "No se pudo leer el estado.", status: null, captcha: null };
        }
        return snapshot();
      },
    });
    const { result } = await start(host);
    await waitFor(() => expect(result.current.failure).toBe("No se pudo leer el estado."));
    expect(result.current.snapshot).toBeNull();
    fail = false;
    await act(() => result.current.load());
    expect(result.current.snapshot).not.toBeNull();
    expect(result.current.failure).toBe("No se pudo leer el estado.");
  });

  it("drops an answer that arrives after the page was taken down and removes its listeners", async () => {
    const held = deferred<Snapshot>();
    const host = new FakeHost({ get_snapshot: () => held.promise });
    const { result, unmount } = await start(host);
    await waitFor(() => expect(host.listeners.size).toBe(2));
    unmount();
    await settled();
    expect(host.listeners.size).toBe(0);
    held.resolve(snapshot());
    await settled();
    expect(result.current.snapshot).toBeNull();
  });
});

describe("useLauncher refresh", () => {
  it.each([
    ["loud success", false, true, "Catálogo e instalaciones actualizados.", false],
    ["silent success", true, true, null, false],
    ["loud failure", false, false, "El catálogo no está disponible.", true],
    ["silent failure", true, false, null, false],
  ])("%s", async (_, silent, succeeds, notice, alert) => {
    const host = new FakeHost({
      get_snapshot: () => snapshot(),
      refresh_catalog: () => {
        if (!succeeds) {
          throw { message: "El catálogo no está disponible.", status: 503, captcha: null };
        }
        return snapshot({ version: "nuevo" });
      },
    });
    const { result, notify } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    await act(() => result.current.refresh(silent));
    expect(result.current.refreshing).toBe(false);
    expect(result.current.failure).toBe(succeeds ? "" : "El catálogo no está disponible.");
    expect(result.current.snapshot?.version).toBe(succeeds ? "nuevo" : "0.1.11");
    if (notice) {
      expect(notify).toHaveBeenCalledWith(notice, ...(alert ? [true] : []));
    } else {
      expect(notify).not.toHaveBeenCalled();
    }
  });
});

describe("useLauncher overlapping refreshes", () => {
  // The silent refresh at start is still under way when a channel change starts another.
  it.each([
    ["the older answer first", ["start", "channel"]],
    ["the older answer last", ["channel", "start"]],
  ])("%s: busy until both end, and the newer snapshot stays", async (_, order) => {
    const answers = { start: deferred<Snapshot>(), channel: deferred<Snapshot>() };
    const pending = [answers.start, answers.channel];
    const first = snapshot();
    first.settings.checkOnStartup = true;
    const host = new FakeHost({
      get_snapshot: () => first,
      save_settings: (args) => args,
      refresh_catalog: () => pending.shift()!.promise,
    });
    const { result } = await start(host);
    await waitFor(() => expect(result.current.refreshing).toBe(true));
    await act(() => result.current.settings({ channel: "beta" }));
    expect(host.commands()).toEqual(["get_snapshot", "refresh_catalog", "save_settings", "refresh_catalog"]);

    const beta = { ...first.settings, channel: "beta" };
    const made = {
      start: snapshot({ version: "del inicio", settings: first.settings }),
      channel: snapshot({ version: "del canal", settings: beta }),
    };
    const [earlier, later] = order as ("start" | "channel")[];
    await act(async () => answers[earlier].resolve(made[earlier]));
    expect(result.current.refreshing).toBe(true);
    await act(async () => answers[later].resolve(made[later]));
    expect(result.current.refreshing).toBe(false);
    expect(result.current.snapshot?.version).toBe("del canal");
    expect(result.current.snapshot?.settings.channel).toBe("beta");
  });

  it("keeps the failure of the newest refresh only", async () => {
    const answers = [deferred<Snapshot>(), deferred<Snapshot>()];
    const pending = [...answers];
    const host = new FakeHost({ get_snapshot: () => snapshot(), refresh_catalog: () => pending.shift()!.promise });
    const { result } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    act(() => {
      void result.current.refresh(true);
      void result.current.refresh(true);
    });
    await act(async () => answers[1].resolve(snapshot({ version: "nueva" })));
    await act(async () => answers[0].reject({ message: "El catálogo no está disponible.", status: 503, captcha: null }));
    expect(result.current.failure).toBe("");
    expect(result.current.snapshot?.version).toBe("nueva");
    expect(result.current.refreshing).toBe(false);
  });
});

describe("useLauncher settings", () => {
  // The native side keeps what was saved, and a refresh answers with it.
  const saving = () => {
    let settings = snapshot().settings;
    return new FakeHost({
      get_snapshot: () => snapshot({ settings }),
      save_settings: (args) => (settings = { ...(args as unknown as typeof settings) }),
      refresh_catalog: () => snapshot({ settings }),
    });
  };

  it.each([
    ["theme only", { theme: "dark" }, ["save_settings"]],
    ["a channel change", { channel: "beta" }, ["save_settings", "refresh_catalog"]],
    ["the channel already set", { channel: "stable" }, ["save_settings"]],
  ])("%s", async (_, patch, expected) => {
    const host = saving();
    const { result } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    await act(() => result.current.settings(patch));
    await settled();
    expect(host.commands().slice(1)).toEqual(expected);
    const sent = host.calls[1].args;
    expect(Object.keys(sent).sort()).toEqual(["channel", "checkOnStartup", "closeToTray", "companyId", "deviceId", "theme"]);
    expect(sent).toMatchObject(patch);
    expect(result.current.snapshot?.settings).toMatchObject(patch);
  });

  it("stores nothing when the save is refused", async () => {
    const host = new FakeHost({
      get_snapshot: () => snapshot(),
      save_settings: () => {
        throw { message: "El tema no es válido.", status: null, captcha: null };
      },
    });
    const { result } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    const before = result.current.snapshot;
    await act(() => expect(result.current.settings({ theme: "sepia" })).rejects.toMatchObject({ message: "El tema no es válido." }));
    expect(result.current.snapshot).toBe(before);
  });

  it("keeps a snapshot that arrived while the save ran", async () => {
    const held = deferred<unknown>();
    let reloads = 0;
    const host = new FakeHost({
      get_snapshot: () => snapshot({ version: `carga ${reloads++}` }),
      save_settings: () => held.promise,
    });
    const { result } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    let saved!: Promise<void>;
    act(() => {
      saved = result.current.settings({ theme: "dark" });
    });
    await act(() => result.current.load());
    held.resolve({ ...snapshot().settings, theme: "dark" });
    await act(() => saved);
    expect(result.current.snapshot?.version).toBe("carga 1");
    expect(result.current.snapshot?.settings.theme).toBe("dark");
  });
});

describe("useLauncher install, open and links", () => {
  const progress = (phase: string, received: number) => ({
    appId: "telar",
    phase,
    received,
    total: 100,
    message: `${phase}…`,
    cancellable: phase === "downloading",
    bytesPerSecond: phase === "downloading" && received > 0 ? 10 : null,
  });

  it("shows progress at once, follows the events and reloads after success", async () => {
    const held = deferred<unknown>();
    const host = new FakeHost({ get_snapshot: () => snapshot(), install_app: () => held.promise });
    const { result, notify } = await start(host);
    await waitFor(() => expect(host.listeners.size).toBe(2));
    let done!: Promise<void>;
    act(() => {
      done = result.current.install("telar");
    });
    expect(result.current.tasks.telar).toEqual({
      appId: "telar", phase: "downloading", received: 0, total: 0, message: "Preparando la instalación…", cancellable: true,
    });
    act(() => host.emit("installation-progress", progress("downloading", 40)));
    expect(result.current.tasks.telar).toEqual(progress("downloading", 40));
    act(() => host.emit("installation-progress", progress("complete", 100)));
    held.resolve(null);
    await act(() => done);
    expect(host.commands()).toEqual(["get_snapshot", "install_app", "get_snapshot"]);
    expect(host.calls[1].args).toEqual({ appId: "telar" });
    expect(result.current.tasks.telar.phase).toBe("complete");
    expect(notify).toHaveBeenCalledWith("Aplicación instalada y lista para abrir.");
  });

  it("ends a refused install as an error entry, whatever event came before", async () => {
    const held = deferred<unknown>();
    const host = new FakeHost({ get_snapshot: () => snapshot(), install_app: () => held.promise });
    const { result, notify } = await start(host);
    await waitFor(() => expect(host.listeners.size).toBe(2));
    let done!: Promise<void>;
    act(() => {
      done = result.current.install("telar");
    });
    act(() => host.emit("installation-progress", { ...progress("cancelled", 0), message: "Descarga cancelada." }));
    held.reject({ message: "Descarga cancelada.", status: null, captcha: null });
    await act(() => done);
    expect(result.current.tasks.telar).toEqual({
      appId: "telar", phase: "error", received: 0, total: 0, message: "Descarga cancelada.", cancellable: false,
    });
    expect(notify).toHaveBeenCalledWith("Descarga cancelada.", true);
  });

  it("reloads the snapshot after an open fails, and reports a refused link", async () => {
    const host = new FakeHost({
      get_snapshot: () => snapshot(),
      open_app: () => {
        throw { message: "La aplicación no está instalada.", status: null, captcha: null };
      },
      open_link: () => {
        throw "Solo se pueden abrir enlaces oficiales de Halvoren.";
      },
    });
    const { result, notify } = await start(host);
    await waitFor(() => expect(result.current.snapshot).not.toBeNull());
    await act(() => result.current.open("telar"));
    await act(() => result.current.openLink("https://otro.example/"));
    expect(host.commands()).toEqual(["get_snapshot", "open_app", "get_snapshot", "open_link"]);
    expect(notify.mock.calls).toEqual([
      ["La aplicación no está instalada.", true],
      ["Solo se pueden abrir enlaces oficiales de Halvoren.", true],
    ]);
  });

  it("notifies close-blocked as an alert", async () => {
    const host = new FakeHost({ get_snapshot: () => snapshot() });
    const { notify } = await start(host);
    await waitFor(() => expect(host.listeners.size).toBe(2));
    act(() => host.emit("close-blocked", "Espera a que termine la instalación."));
    expect(notify).toHaveBeenCalledWith("Espera a que termine la instalación.", true);
  });
});
