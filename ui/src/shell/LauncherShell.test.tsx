import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setSystemDark } from "../testing/dom";
import { deferred, FakeHost, withHost } from "../testing/fakeHost";
import { app, release, snapshot, withApps } from "../testing/fixtures";
import type { Snapshot } from "../types";

afterEach(() => {
  vi.useRealTimers();
  delete window.__HALVOREN_HOST__;
  setSystemDark(false);
});

async function renderShell(host: FakeHost) {
  const { LauncherShell } = await withHost(host, () => import("./LauncherShell"));
  const view = render(<LauncherShell />);
  return view;
}

const catalog = [
  app("telar", { category: "Organización", releases: [release("2.0.0")] }),
  app("corrillo", { category: "Comunicación", releases: [release("1.0.0")] }),
  app("pregon", { category: "Comunicación", status: "coming_soon", releases: [] }),
];
const nav = (name: string) =>
  within(screen.getByRole("navigation", { name: "Navegación principal" })).getByRole("button", { name: new RegExp(name) });
const installedOld = (fields: Partial<Snapshot> = {}) =>
  withApps(catalog, { installations: [{ appId: "telar", version: "1.0.0" }], ...fields });

describe("notifications", () => {
  it("keeps the newest message its full time and closes on its button", async () => {
    const host = new FakeHost({ get_snapshot: () => installedOld(), open_link: () => { throw "Primero"; } });
    await renderShell(host);
    await screen.findByRole("heading", { level: 1, name: "Tu espacio Halvoren" });
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByText("Crear cuenta gratis")));
    expect(screen.getByRole("alert")).toHaveTextContent("Primero");
    act(() => vi.advanceTimersByTime(5000));
    host.script.open_link = () => { throw "Segundo"; };
    await act(async () => fireEvent.click(screen.getByText("¿Necesitas una mano?")));
    act(() => vi.advanceTimersByTime(6900));
    expect(screen.getByRole("alert")).toHaveTextContent("Segundo");
    act(() => vi.advanceTimersByTime(100));
    expect(screen.queryByRole("alert")).toBeNull();

    host.script.open_link = () => { throw "Tercero"; };
    await act(async () => fireEvent.click(screen.getByText("¿Necesitas una mano?")));
    fireEvent.click(screen.getByLabelText("Cerrar notificación"));
    expect(screen.queryByText("Tercero")).toBeNull();
  });
});

describe("navigation", () => {
  async function filteredApps() {
    const host = new FakeHost({ get_snapshot: () => installedOld() });
    await renderShell(host);
    await screen.findByRole("navigation", { name: "Navegación principal" });
    fireEvent.click(nav("Aplicaciones"));
    fireEvent.change(screen.getByLabelText("Buscar aplicaciones"), { target: { value: "telar" } });
    fireEvent.click(within(screen.getByRole("group", { name: "Filtrar aplicaciones" })).getByText("Instaladas"));
    fireEvent.click(screen.getByRole("button", { name: "Organización" }));
    return host;
  }

  it("Ctrl+K keeps the search, category and filter on the apps view and focuses the field", async () => {
    await filteredApps();
    vi.useFakeTimers();
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    act(() => vi.advanceTimersByTime(30));
    expect(screen.getByLabelText("Buscar aplicaciones")).toHaveValue("telar");
    expect(screen.getByLabelText("Buscar aplicaciones")).toHaveFocus();
    expect(screen.getByRole("button", { name: "Organización" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("1 aplicaciones")).toBeInTheDocument();
  });

  it("a sidebar entry resets the filters; Ctrl+K from another view opens apps focused, Ctrl+Shift+K does nothing", async () => {
    await filteredApps();
    fireEvent.click(nav("Inicio"));
    fireEvent.click(nav("Aplicaciones"));
    expect(screen.getByLabelText("Buscar aplicaciones")).toHaveValue("");
    for (const all of screen.getAllByRole("button", { name: "Todas" })) {
      expect(all).toHaveAttribute("aria-pressed", "true");
    }
    expect(screen.getByText("3 aplicaciones")).toBeInTheDocument();

    fireEvent.click(nav("Configuración"));
    vi.useFakeTimers();
    fireEvent.keyDown(document, { key: "K", ctrlKey: true, shiftKey: true });
    act(() => vi.advanceTimersByTime(30));
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Hazlo tuyo");
    fireEvent.keyDown(document, { key: "k", metaKey: true });
    act(() => vi.advanceTimersByTime(30));
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Explora tu Suite");
    expect(screen.getByLabelText("Buscar aplicaciones")).toHaveFocus();
  });

  it("drops the update badge and the bell dot when a reload has no updates", async () => {
    let current = installedOld();
    const host = new FakeHost({
      get_snapshot: () => current,
      open_app: () => { throw { message: "La aplicación no está instalada." }; },
    });
    const { container } = await renderShell(host);
    await screen.findByRole("navigation", { name: "Navegación principal" });
    const updates = nav("Actualizaciones");
    expect(within(updates).getByText("1")).toBeInTheDocument();
    expect(container.querySelector(".notification-dot")).not.toBeNull();
    current = withApps(catalog, { installations: [{ appId: "telar", version: "2.0.0" }] });
    // A failed open reloads the snapshot.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^Telar/ })));
    await waitFor(() => expect(container.querySelector(".notification-dot")).toBeNull());
    expect(within(updates).queryByText("1")).toBeNull();
  });
});

describe("boot screen", () => {
  it("keeps the boot screen on a failed retry and shows the first failure after a good one", async () => {
    let attempt = 0;
    const host = new FakeHost({
      get_snapshot: () => {
        attempt += 1;
        if (attempt < 3) {
          throw { message: `Fallo ${attempt}.` };
        }
        return installedOld();
      },
    });
    await renderShell(host);
    expect(await screen.findByText("Fallo 1.")).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByText("Reintentar")));
    expect(screen.getByText("Tu Suite está a punto.")).toBeInTheDocument();
    expect(screen.getAllByRole("alert").map((node) => node.textContent)).toContain("Fallo 2.");
    await act(async () => fireEvent.click(screen.getByText("Reintentar")));
    expect(await screen.findByText("Fallo 1. Tus aplicaciones instaladas siguen disponibles.")).toHaveClass("notice", "error");
  });
});

describe("themes", () => {
  it("follows the system for the page and asks the window for the chosen theme", async () => {
    let current = withApps(catalog, {
      installations: [{ appId: "telar", version: "2.0.0" }],
      settings: { ...snapshot().settings, theme: "system" },
    });
    const host = new FakeHost({
      get_snapshot: () => current,
      save_settings: (args) => {
        current = { ...current, settings: args as unknown as Snapshot["settings"] };
        return args;
      },
    });
    await renderShell(host);
    await screen.findByRole("navigation", { name: "Navegación principal" });
    expect(document.documentElement.dataset.theme).toBe("light");
    act(() => setSystemDark(true));
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(host.themes).toEqual([null]);
    // A failed open reloads the snapshot, which now carries the light theme.
    current = withApps(catalog, {
      installations: [{ appId: "telar", version: "2.0.0" }],
      settings: { ...current.settings, theme: "light" },
    });
    host.script.open_app = () => { throw "x"; };
    await act(async () => host.emit("close-blocked", "Hay una instalación en curso."));
    expect(screen.getByRole("alert")).toHaveTextContent("Hay una instalación en curso.");
    fireEvent.click(nav("Inicio"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^Telar/ })));
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));
    expect(host.themes).toEqual([null, "light"]);
  });

  it("reports a window theme failure", async () => {
    const host = new FakeHost({ get_snapshot: () => snapshot({ settings: { ...snapshot().settings, theme: "dark" } }) });
    host.setTheme = vi.fn(async () => { throw "No se pudo cambiar el tema de la ventana."; });
    await renderShell(host);
    expect(await screen.findByRole("alert")).toHaveTextContent("No se pudo cambiar el tema de la ventana.");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});

describe("detail dialog", () => {
  it("stays open while uninstalling, then closes with a notice", async () => {
    const held = deferred<unknown>();
    let current = installedOld();
    const host = new FakeHost({ get_snapshot: () => current, uninstall_app: () => held.promise });
    await renderShell(host);
    fireEvent.click(await screen.findByLabelText("Información de Telar"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByText("Desinstalar aplicación"));
    fireEvent.click(within(dialog).getByText("Confirmar desinstalación"));
    expect(host.calls.at(-1)).toEqual({ cmd: "uninstall_app", args: { appId: "telar" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(dialog);
    fireEvent.click(within(dialog).getByLabelText("Cerrar"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(within(dialog).getByText("Confirmar desinstalación").closest("button")).toBeDisabled();
    current = withApps(catalog);
    await act(async () => held.resolve(null));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent("Aplicación desinstalada.");
    expect(host.commands().at(-1)).toBe("get_snapshot");
  });

  it("keeps the dialog open with the error when the uninstall is refused", async () => {
    const host = new FakeHost({
      get_snapshot: () => installedOld(),
      uninstall_app: () => { throw { message: "La aplicación se está ejecutando. Ciérrala para continuar." }; },
    });
    await renderShell(host);
    fireEvent.click(await screen.findByLabelText("Información de Telar"));
    fireEvent.click(screen.getByText("Desinstalar aplicación"));
    await act(async () => fireEvent.click(screen.getByText("Confirmar desinstalación")));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.getByText("Desinstalar aplicación")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("La aplicación se está ejecutando.");
  });
});
