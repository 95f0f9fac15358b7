import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UpdateEvent } from "./host";
import { deferred, FakeHost, FakeUpdater, UNKNOWN_UPDATE, withHost, type Offer, type UpdaterScript } from "./testing/fakeHost";
import { snapshot } from "./testing/fixtures";
import type { Snapshot } from "./types";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

const settled = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

function withSettings(settings: Partial<Snapshot["settings"]>, fields: Partial<Snapshot> = {}): Snapshot {
  const base = snapshot(fields);
  return { ...base, settings: { ...base.settings, ...settings } };
}

// Renders the hook with the host in place (or outside any host when `inside` is false).
async function start(script: UpdaterScript, first: Snapshot | null, inside = true) {
  const updater = new FakeUpdater(script);
  const host = new FakeHost({}, updater);
  const { useUpdater } = await withHost(inside ? host : undefined, () => import("./useUpdater"));
  const notify = vi.fn();
  const hook = renderHook(({ current }: { current: Snapshot | null }) => useUpdater(current, notify), {
    initialProps: { current: first },
  });
  await settled();
  return { ...hook, notify, updater };
}

const offering = (version = "0.2.0", body: string | null = null): UpdaterScript => ({
  check: () => ({ version, body }),
});

describe("useUpdater start-up check", () => {
  it.each([
    ["inside the host with checks at start", true, withSettings({ checkOnStartup: true }), 1],
    ["checks at start turned off", true, withSettings({ checkOnStartup: false }), 0],
    ["self-update not configured", true, withSettings({ checkOnStartup: true }, { selfUpdateConfigured: false }), 0],
    ["no snapshot yet", true, null, 0],
    ["outside the host", false, withSettings({ checkOnStartup: true }), 0],
  ])("%s", async (_, inside, first, checks) => {
    const { result, updater, notify } = await start(offering(), first, inside);
    expect(updater.checks).toHaveLength(checks);
    expect(result.current.available).toBe(inside && Boolean(first?.selfUpdateConfigured));
    // Silent: the offer shows in the hook, not as a notification.
    expect(result.current.update?.version).toBe(checks ? "0.2.0" : undefined);
    expect(result.current.message).toBe(checks ? "Halvoren Launcher 0.2.0 está disponible." : "");
    expect(notify).not.toHaveBeenCalled();
  });

  it("runs once per run, also when checks at start are turned on later", async () => {
    const { rerender, updater } = await start(offering(), null);
    rerender({ current: withSettings({ checkOnStartup: false }) });
    await settled();
    expect(updater.checks).toHaveLength(0);
    rerender({ current: withSettings({ checkOnStartup: true }) });
    await settled();
    expect(updater.checks).toHaveLength(1);
    // New snapshots, a new channel, off and on again: no second start-up check.
    for (const settings of [{ checkOnStartup: true }, { channel: "beta" }, { checkOnStartup: false }, { checkOnStartup: true }]) {
      rerender({ current: withSettings({ checkOnStartup: true, ...settings }) });
      await settled();
    }
    expect(updater.checks).toHaveLength(1);
  });

  it("a silent check that fails only sets the message", async () => {
    const { result, notify } = await start(
      { check: () => Promise.reject("No se puede conectar con el servicio de actualizaciones.") },
      withSettings({ checkOnStartup: true }),
    );
    expect(result.current.message).toBe("No se puede conectar con el servicio de actualizaciones.");
    expect(result.current.update).toBeNull();
    expect(result.current.checking).toBe(false);
    expect(notify).not.toHaveBeenCalled();
  });

  it("outside the host a check by hand does nothing", async () => {
    const { result, updater } = await start(offering(), withSettings({}), false);
    await act(() => result.current.checkNow());
    expect(updater.checks).toHaveLength(0);
    expect(result.current.message).toBe("");
  });
});

describe("useUpdater check", () => {
  it.each([
    ["beta", "beta"],
    ["stable", "stable"],
    ["Beta", "stable"],
  ])("channel %s sends %s with the time limit", async (channel, sent) => {
    const { result, updater } = await start({}, withSettings({ channel }));
    await act(() => result.current.checkNow());
    expect(updater.checks).toEqual([{ timeout: 25_000, headers: { "X-Halvoren-Channel": sent } }]);
  });

  it.each([
    ["an update, by hand", offering("0.3.0"), false, "Halvoren Launcher 0.3.0 está disponible.", ["Nueva versión del Launcher: 0.3.0."]],
    ["an update, silent", offering("0.3.0"), true, "Halvoren Launcher 0.3.0 está disponible.", null],
    ["no update, by hand", {}, false, "Tu Launcher está al día.", null],
    ["a failure, by hand", { check: () => Promise.reject("El servicio de actualizaciones no está disponible (HTTP 503).") }, false,
      "El servicio de actualizaciones no está disponible (HTTP 503).", ["El servicio de actualizaciones no está disponible (HTTP 503).", true]],
    ["a failure object, silent", { check: () => Promise.reject({ message: "Sin respuesta." }) }, true, "Sin respuesta.", null],
  ] as [string, UpdaterScript, boolean, string, unknown[] | null][])("%s", async (_, script, silent, message, notice) => {
    const { result, notify } = await start(script, withSettings({}));
    await act(() => result.current.checkNow(silent));
    expect(result.current.message).toBe(message);
    expect(result.current.checking).toBe(false);
    if (notice) {
      expect(notify).toHaveBeenCalledExactlyOnceWith(...notice);
    } else {
      expect(notify).not.toHaveBeenCalled();
    }
  });

  it("shows the search while it runs and accepts no second check meanwhile", async () => {
    const answer = deferred<{ version: string } | null>();
    const { result, updater } = await start({ check: () => answer.promise }, withSettings({}));
    act(() => void result.current.checkNow());
    expect(result.current.checking).toBe(true);
    expect(result.current.message).toBe("Buscando una actualización del Launcher…");
    act(() => void result.current.checkNow());
    expect(updater.checks).toHaveLength(1);
    await act(async () => answer.resolve(null));
    expect(result.current.checking).toBe(false);
  });
});

describe("useUpdater handle", () => {
  it("closes the held offer before the next check, and a failed check leaves none", async () => {
    const answers: (Offer | Error)[] = [{ version: "0.2.0" }, null, new Error("Sin conexión.")];
    const closedWhenAsked: number[][] = [];
    let fake: FakeUpdater | undefined;
    const { result, updater } = await start(
      {
        check: () => {
          closedWhenAsked.push([...fake!.closed]);
          const answer = answers.shift()!;
          return answer instanceof Error ? Promise.reject(answer.message) : answer;
        },
      },
      withSettings({}),
    );
    fake = updater;
    await act(() => result.current.checkNow());
    const first = result.current.update!.rid;
    await act(() => result.current.checkNow());
    expect(result.current.update).toBeNull();
    await act(() => result.current.checkNow());
    expect(result.current.update).toBeNull();
    expect(result.current.message).toBe("Sin conexión.");
    // The shell was asked again only after the old offer was closed.
    expect(closedWhenAsked).toEqual([[], [first], [first]]);
    expect(updater.held.size).toBe(0);
  });

  it("closes the held offer when the page is taken down, and one that arrives after", async () => {
    const { result, unmount, updater } = await start(offering(), withSettings({}));
    await act(() => result.current.checkNow());
    expect(updater.held.size).toBe(1);
    unmount();
    await settled();
    expect(updater.held.size).toBe(0);

    const late = deferred<{ version: string } | null>();
    const second = await start({ check: () => late.promise }, withSettings({}));
    act(() => void second.result.current.checkNow());
    second.unmount();
    await act(async () => late.resolve({ version: "0.2.0" }));
    await settled();
    expect(second.updater.check).toHaveBeenCalledTimes(1);
    expect(second.updater.held.size).toBe(0);
  });
});

// Drives an install step by step: the test sends the shell's events and ends it.
async function installing(script: UpdaterScript = offering()) {
  let send: (event: UpdateEvent) => void = () => undefined;
  const end = deferred<void>();
  const started = await start(
    {
      ...script,
      install: (onEvent) => {
        send = onEvent;
        return end.promise;
      },
    },
    withSettings({}),
  );
  await act(() => started.result.current.checkNow());
  act(() => void started.result.current.install());
  const emit = (event: UpdateEvent) => act(() => send(event));
  return { ...started, emit, end };
}

const startedWith = (contentLength: number | null): UpdateEvent => ({ event: "Started", data: { contentLength } });
const piece = (chunkLength: number): UpdateEvent => ({ event: "Progress", data: { chunkLength } });

describe("useUpdater install", () => {
  it.each([
    ["a size of 1000 in 400, 400, 200", 1000, [400, 400, 200], [40, 80, 100]],
    ["an unknown size", null, [400, 400], [null, null]],
    ["a size of 0", 0, [10], [null]],
    ["thirds round to whole numbers", 3, [1, 1, 1], [33, 67, 100]],
    ["more bytes than announced", 100, [60, 60], [60, 120]],
  ])("%s", async (_, size, pieces, expected) => {
    const { result, emit, end } = await installing();
    expect(result.current.progress).toBe(0);
    emit(startedWith(size));
    const seen = pieces.map((bytes) => {
      emit(piece(bytes));
      return result.current.progress;
    });
    expect(seen).toEqual(expected);
    await act(async () => end.resolve());
  });

  it("tells each step and forgets the update once installed", async () => {
    const { result, emit, end, notify, updater } = await installing();
    expect(result.current.installing).toBe(true);
    expect(result.current.message).toBe("Descargando la actualización firmada…");
    emit(startedWith(10));
    emit(piece(10));
    emit({ event: "Finished" });
    expect(result.current.message).toBe("Verificando firma e instalando la actualización…");
    await act(async () => end.resolve());
    expect(result.current.message).toBe(
      "Actualización instalada. Cierra y vuelve a abrir el Launcher si el sistema no lo reinicia.",
    );
    expect(result.current.installing).toBe(false);
    expect(result.current.update).toBeNull();
    expect(updater.held.size).toBe(0);
    // Nothing is left to install.
    await act(() => result.current.install());
    expect(updater.installs).toHaveLength(1);
    expect(notify).toHaveBeenCalledTimes(1); // the check's own notice
  });

  it("keeps the update after a failure so the user can try again", async () => {
    const { result, end, notify, updater } = await installing();
    await act(async () => end.reject("La firma de la actualización no es auténtica. No se ha instalado."));
    expect(result.current.message).toBe("La firma de la actualización no es auténtica. No se ha instalado.");
    expect(notify).toHaveBeenLastCalledWith("La firma de la actualización no es auténtica. No se ha instalado.", true);
    expect(result.current.installing).toBe(false);
    expect(result.current.update?.version).toBe("0.2.0");
    updater.script.install = () => undefined;
    await act(() => result.current.install());
    expect(updater.installs).toEqual([1, 1]);
    expect(result.current.message).toContain("Actualización instalada.");
  });

  it("refuses a check and a second install while installing", async () => {
    const { result, end, updater } = await installing();
    act(() => {
      void result.current.checkNow();
      void result.current.install();
    });
    expect(updater.checks).toHaveLength(1);
    expect(updater.installs).toHaveLength(1);
    expect(updater.closed).toEqual([]);
    await act(async () => end.resolve());
  });

  it("does nothing without an update", async () => {
    const { result, updater } = await start({ install: () => undefined }, withSettings({}));
    await act(() => result.current.checkNow());
    await act(() => result.current.install());
    expect(updater.installs).toEqual([]);
    expect(result.current.message).toBe("Tu Launcher está al día.");
  });

  it("shows the shell's refusal of an offer it no longer holds", async () => {
    const { result, updater, notify } = await start({ ...offering(), install: () => undefined }, withSettings({}));
    await act(() => result.current.checkNow());
    // The shell lost the offer (for example it was closed elsewhere).
    updater.held.clear();
    await act(() => result.current.install());
    expect(result.current.message).toBe(UNKNOWN_UPDATE);
    expect(notify).toHaveBeenLastCalledWith(UNKNOWN_UPDATE, true);
  });
});
