import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LauncherUpdate, UpdateEvent } from "../host";
import { deferred, FakeHost, FakeUpdater, withHost } from "../testing/fakeHost";
import { snapshot } from "../testing/fixtures";
import type { Settings, Snapshot } from "../types";
import type { Updater } from "../useUpdater";
import { SettingsView, type SettingsViewProps } from "./SettingsView";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

const offer = (body: string | null = null): LauncherUpdate => ({
  rid: 1,
  version: "0.2.0",
  body,
  currentVersion: "0.1.11",
  date: null,
  rawJson: {},
});

function idleUpdater(fields: Partial<Updater> = {}): Updater {
  return {
    update: null,
    checking: false,
    installing: false,
    message: "",
    progress: null,
    checkNow: vi.fn(async () => undefined),
    install: vi.fn(async () => undefined),
    available: true,
    ...fields,
  };
}

function renderView(fields: Partial<SettingsViewProps> = {}) {
  const props: SettingsViewProps = {
    snapshot: snapshot(),
    onChange: vi.fn(async () => undefined),
    updater: idleUpdater(),
    openLink: vi.fn(),
    notify: vi.fn(),
    ...fields,
  };
  const view = render(<SettingsView {...props} />);
  return { ...view, props };
}

const settled = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

const channelList = () => screen.getByRole("combobox", { name: "Canal de actualizaciones" });
const trayswitch = () => screen.getByRole("switch", { name: "Continuar en segundo plano al cerrar" });
const checkButton = () => screen.getByRole("button", { name: /Comprobar/ });

describe("SettingsView preferences", () => {
  // The fixture's settings: light theme, stable channel, close to tray on, checks at start off.
  it.each([
    ["the close-to-tray switch", () => fireEvent.click(trayswitch()), { closeToTray: false }],
    ["the checks-at-start switch", () => fireEvent.click(screen.getByRole("switch", { name: "Buscar novedades al iniciar" })), { checkOnStartup: true }],
    ["another theme", () => fireEvent.click(screen.getByRole("button", { name: "Oscuro" })), { theme: "dark" }],
    ["the theme already chosen", () => fireEvent.click(screen.getByRole("button", { name: "Claro" })), { theme: "light" }],
    ["the system theme", () => fireEvent.click(screen.getByRole("button", { name: "Sistema" })), { theme: "system" }],
    ["the channel list", () => fireEvent.change(channelList(), { target: { value: "beta" } }), { channel: "beta" }],
  ])("%s saves at once and tells so", async (_, act_, patch) => {
    const { props } = renderView();
    act_();
    await settled();
    expect(props.onChange).toHaveBeenCalledExactlyOnceWith(patch);
    expect(props.notify).toHaveBeenCalledExactlyOnceWith("Preferencia guardada.");
  });

  it("shows a refused save as an alert and keeps the saved value", async () => {
    const { props } = renderView({
      onChange: vi.fn(() => Promise.reject({ message: "Preferencia no válida.", status: null, captcha: null })),
    });
    fireEvent.click(trayswitch());
    await settled();
    expect(props.notify).toHaveBeenCalledExactlyOnceWith("Preferencia no válida.", true);
    expect(trayswitch()).toHaveAttribute("aria-checked", "true");
  });

  it("shows the saved values: switches, selected theme, channel", () => {
    const saved = snapshot();
    saved.settings = { ...saved.settings, theme: "system", channel: "beta", closeToTray: false, checkOnStartup: true };
    const { container } = renderView({ snapshot: saved });
    expect(trayswitch()).toHaveAttribute("aria-checked", "false");
    expect(screen.getByRole("switch", { name: "Buscar novedades al iniciar" })).toHaveAttribute("aria-checked", "true");
    expect(channelList()).toHaveValue("beta");
    const selected = container.querySelectorAll(".theme-option.selected");
    expect([...selected].map((option) => option.textContent)).toEqual(["Sistema"]);
    expect(selected[0].querySelector(".theme-preview.system")?.children).toHaveLength(3);
  });

  // The root view's own loop: a save answers later, then the new settings arrive.
  function Saving({ answers }: { answers: { resolve: () => void }[] }) {
    const [current, setCurrent] = useState(snapshot());
    const onChange = (patch: Partial<Settings>) =>
      new Promise<void>((resolve) => {
        answers.push({
          resolve: () => {
            setCurrent((old) => ({ ...old, settings: { ...old.settings, ...patch } }));
            resolve();
          },
        });
      });
    return <SettingsView snapshot={current} onChange={onChange} updater={idleUpdater()} openLink={vi.fn()} notify={vi.fn()} />;
  }

  it("two quick clicks before the save answers flip the switch once", async () => {
    const answers: { resolve: () => void }[] = [];
    render(<Saving answers={answers} />);
    fireEvent.click(trayswitch());
    fireEvent.click(trayswitch());
    // Nothing changes ahead of the answer.
    expect(trayswitch()).toHaveAttribute("aria-checked", "true");
    expect(answers).toHaveLength(2);
    await act(async () => answers.forEach((answer) => answer.resolve()));
    expect(trayswitch()).toHaveAttribute("aria-checked", "false");
  });
});

describe("SettingsView channel lock", () => {
  it.each([
    ["idle", {}, false],
    ["an update check runs", { checking: true }, true],
    ["an install runs", { installing: true, update: offer() }, true],
  ])("%s", (_, state, locked) => {
    const { props } = renderView({ updater: idleUpdater(state) });
    expect(channelList()).toHaveProperty("disabled", locked);
    fireEvent.change(channelList(), { target: { value: "beta" } });
    expect(props.onChange).toHaveBeenCalledTimes(locked ? 0 : 1);
  });
});

describe("SettingsView launcher block", () => {
  const block = (container: HTMLElement) => container.querySelector(".launcher-update") as HTMLElement;

  it.each([
    ["the signed-updates line", idleUpdater(), true, "Actualizaciones oficiales con firma mediante el shell GTK."],
    ["the edition without updates", idleUpdater(), false, "Las actualizaciones se habilitarán en la edición de distribución con su clave pública oficial."],
    ["the updater's message first", idleUpdater({ message: "Tu Launcher está al día." }), true, "Tu Launcher está al día."],
  ])("%s", (_, updater, selfUpdateConfigured, line) => {
    const { container } = renderView({ updater, snapshot: snapshot({ selfUpdateConfigured, version: "0.1.11" }) });
    expect(within(block(container)).getByRole("heading").textContent).toBe("Halvoren Launcher v0.1.11");
    expect(block(container).querySelector("p")?.textContent).toBe(line);
  });

  it.each([
    ["a known size", 40, "40%", "40"],
    ["an unknown size", null, "25%", null],
    // The bar stays in its track; the reported value is not capped.
    ["more than announced", 120, "100%", "120"],
  ])("progress with %s", (_, progress, width, value) => {
    renderView({ updater: idleUpdater({ installing: true, update: offer(), progress }) });
    const bar = screen.getByRole("progressbar", { name: "Actualización del Launcher" });
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
    expect(bar.getAttribute("aria-valuenow")).toBe(value);
  });

  it.each([
    ["idle", idleUpdater(), { check: true, update: null, bar: false }],
    ["not available", idleUpdater({ available: false }), { check: false, update: null, bar: false }],
    ["checking", idleUpdater({ checking: true }), { check: false, update: null, bar: false }],
    ["an update held", idleUpdater({ update: offer() }), { check: true, update: true, bar: false }],
    ["installing", idleUpdater({ update: offer(), installing: true, progress: 0 }), { check: false, update: false, bar: true }],
  ])("buttons while %s", (_, updater, expected) => {
    renderView({ updater });
    expect(checkButton()).toHaveProperty("disabled", !expected.check);
    const install = screen.queryByRole("button", { name: "Actualizar Launcher" });
    expect(install === null ? null : !(install as HTMLButtonElement).disabled).toBe(expected.update);
    expect(screen.queryByRole("progressbar") !== null).toBe(expected.bar);
  });

  it("checks by hand, not silently, and installs on request", () => {
    const updater = idleUpdater({ update: offer() });
    renderView({ updater });
    fireEvent.click(checkButton());
    expect(updater.checkNow).toHaveBeenCalledExactlyOnceWith();
    fireEvent.click(screen.getByRole("button", { name: "Actualizar Launcher" }));
    expect(updater.install).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["notes", "Novedades:\n- Más rápido\n<b>no es HTML</b>", true],
    ["empty notes", "", false],
    ["no notes", null, false],
  ])("release notes: %s", (_, body, shown) => {
    const { container } = renderView({ updater: idleUpdater({ update: offer(body) }) });
    const notes = container.querySelector("pre.release-notes");
    expect(notes?.textContent ?? null).toBe(shown ? body : null);
    expect(notes?.querySelector("b") ?? null).toBeNull();
  });
});

describe("SettingsView connection", () => {
  const rows = (container: HTMLElement) =>
    Object.fromEntries(
      [...container.querySelectorAll(".connection-list > div")].map((row) => [
        row.querySelector("dt")?.textContent,
        row.querySelector("dd")?.textContent,
      ]),
    );

  it.each([
    ["trusted", { catalogTrusted: true, catalogExpired: false }, "Revisión 12 · firma verificada"],
    ["trusted but expired", { catalogTrusted: true, catalogExpired: true }, "Revisión 12 · firma verificada · caducado"],
    ["built in", { catalogTrusted: false, catalogExpired: false }, "Directorio incluido · instaladores pendientes de publicación"],
  ])("catalog %s", (_, flags, row) => {
    const base = snapshot(flags);
    const { container } = renderView({ snapshot: { ...base, catalog: { ...base.catalog, revision: 12 } } });
    expect(rows(container)).toEqual({
      Plataforma: "windows-x86_64",
      "Cuenta y plataforma": base.apiUrl,
      "Distribución de aplicaciones": base.releasesUrl,
      Catálogo: row,
    });
  });

  it("the footer names the application and links to the maker's site", () => {
    const { container, props } = renderView();
    const footer = container.querySelector(".settings-footer") as HTMLElement;
    expect(footer.firstElementChild?.textContent).toBe("Halvoren Launcher · com.halvoren.launcher");
    fireEvent.click(within(footer).getByRole("button", { name: "Hecho para trabajar mejor" }));
    const [url] = vi.mocked(props.openLink).mock.calls[0] as [string];
    expect(new URL(url).origin).toBe(new URL(snapshot().releasesUrl).origin);
    expect(new URL(url).pathname).toBe("/");
  });
});

// The view with the real hooks' pieces: the browser preview, and the host's facility.
describe("SettingsView with the self-update hook", () => {
  async function mount(host: FakeHost | undefined) {
    const modules = await withHost(host, async () => ({
      ...(await import("../commands")),
      ...(await import("../useUpdater")),
      ...(await import("./SettingsView")),
    }));
    const first = await modules.callCommand<Snapshot>("get_snapshot");
    const notify = vi.fn();
    function Root() {
      const updater = modules.useUpdater(first, notify);
      return <modules.SettingsView snapshot={first} onChange={async () => undefined} updater={updater} openLink={vi.fn()} notify={notify} />;
    }
    const view = render(<Root />);
    await settled();
    return { ...view, notify };
  }

  it("in the browser preview nothing can be checked", async () => {
    const { container } = await mount(undefined);
    expect(checkButton()).toBeDisabled();
    expect(container.querySelector(".launcher-update p")?.textContent).toBe(
      "Las actualizaciones se habilitarán en la edición de distribución con su clave pública oficial.",
    );
    const values = [...container.querySelectorAll(".connection-list dd")].map((dd) => dd.textContent);
    expect(values[0]).toBe("browser");
    expect(values[3]).toBe("Directorio incluido · instaladores pendientes de publicación");
  });

  it("inside the host: check, offer, install with progress", async () => {
    let send: (event: UpdateEvent) => void = () => undefined;
    const end = deferred<void>();
    const updater = new FakeUpdater({
      check: () => ({ version: "0.2.0", body: "Correcciones." }),
      install: (onEvent) => {
        send = onEvent;
        return end.promise;
      },
    });
    const { container, notify } = await mount(new FakeHost({ get_snapshot: () => snapshot() }, updater));
    fireEvent.click(checkButton());
    await settled();
    expect(notify).toHaveBeenCalledExactlyOnceWith("Nueva versión del Launcher: 0.2.0.");
    expect(container.querySelector(".launcher-update p")?.textContent).toBe("Halvoren Launcher 0.2.0 está disponible.");
    expect(container.querySelector(".release-notes")?.textContent).toBe("Correcciones.");
    fireEvent.click(screen.getByRole("button", { name: "Actualizar Launcher" }));
    await settled();
    expect(channelList()).toBeDisabled();
    act(() => {
      send({ event: "Started", data: { contentLength: 1000 } });
      send({ event: "Progress", data: { chunkLength: 400 } });
    });
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "40");
    await act(async () => end.resolve());
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.queryByRole("button", { name: "Actualizar Launcher" })).toBeNull();
    expect(container.querySelector(".launcher-update p")?.textContent).toBe(
      "Actualización instalada. Cierra y vuelve a abrir el Launcher si el sistema no lo reinicia.",
    );
  });
});
