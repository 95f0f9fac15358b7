// The page inside a host: a fake bridge answers the commands from a trusted catalog and sends
// the native events, and the test plays the native side's part from here.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot, type Settings } from "./support/catalog";
import { FakeHost } from "./support/fake-host";

const openTestPage = pagePerTest();

async function start(settings: Partial<Settings> = {}): Promise<{ page: Page; host: FakeHost }> {
  let host: FakeHost | undefined;
  const open = await openTestPage({
    beforePage: async (page) => {
      host = await FakeHost.install(page, trustedSnapshot(settings));
    },
  });
  await open.page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
  return { page: open.page, host: host! };
}

function navigate(page: Page, label: string): Promise<void> {
  return page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button", { name: new RegExp(`^${label}`) })
    .click();
}

function card(page: Page, name: string): Locator {
  return page
    .getByRole("article")
    .filter({ has: page.getByRole("heading", { level: 3, name, exact: true }) });
}

function cardNames(page: Page): Promise<string[]> {
  return page
    .locator(".app-grid")
    .getByRole("article")
    .getByRole("heading", { level: 3 })
    .allTextContents();
}

function caption(card: Locator): Promise<string | null> {
  return card.locator(".transfer-caption").textContent();
}

// The information notice, as opposed to the alert of a failure.
function notice(page: Page, text: string): Promise<void> {
  return page.getByRole("status").filter({ hasText: text }).waitFor();
}

const TALONARIO_SIZE = 48_500_000;

function downloading(received: number, bytesPerSecond: number | null = null) {
  return {
    appId: "talonario",
    phase: "downloading",
    received,
    total: TALONARIO_SIZE,
    message: "Descargando instalador…",
    cancellable: true,
    bytesPerSecond,
  };
}

describe("install", () => {
  it("shows the download's progress and ends installed, ready to open", async () => {
    const { page, host } = await start();
    await navigate(page, "Aplicaciones");
    const talonario = card(page, "Talonario");
    await talonario.getByRole("button", { name: "Instalar escritorio" }).click();

    // The card shows progress before the native side says anything.
    const bar = talonario.getByRole("progressbar", { name: "Instalación de Talonario" });
    await bar.waitFor({ state: "attached" });
    await expect.poll(() => host.calls("install_app")).toEqual([
      { cmd: "install_app", args: { appId: "talonario" } },
    ]);
    await expect.poll(() => caption(talonario)).toContain("0% · 0 MB");

    await host.emit("installation-progress", downloading(TALONARIO_SIZE * 0.6, 12_500_000));
    await expect.poll(() => caption(talonario)).toContain("60% · 29,1 MB · 12,5 MB/s");
    expect(await bar.getAttribute("aria-valuenow")).toBe("60");

    await host.emit("installation-progress", {
      ...downloading(TALONARIO_SIZE),
      phase: "verifying",
      message: "Verificando la firma de Halvoren y la integridad del paquete…",
    });
    await expect.poll(() => caption(talonario)).toContain("Verificando firma…");

    const snapshotsBefore = (await host.calls("get_snapshot")).length;
    await host.finishInstall("talonario");
    await notice(page, "Aplicación instalada y lista para abrir.");
    expect((await host.calls("get_snapshot")).length).toBe(snapshotsBefore + 1);
    await talonario.getByRole("button", { name: "Abrir escritorio" }).waitFor();
    expect(await talonario.locator(".badge").textContent()).toBe("Instalada");
    expect(await bar.count()).toBe(0);
  });

  it("cancels from the card and shows the native side's text on it", async () => {
    const { page, host } = await start();
    await navigate(page, "Aplicaciones");
    const talonario = card(page, "Talonario");
    await talonario.getByRole("button", { name: "Instalar escritorio" }).click();
    await expect.poll(() => host.pendingInstalls()).toEqual(["talonario"]);
    await host.emit("installation-progress", downloading(1_000_000, 500_000));

    await talonario.getByRole("button", { name: "Cancelar descarga de Talonario" }).click();
    await expect.poll(() => host.calls("cancel_install")).toEqual([
      { cmd: "cancel_install", args: { appId: "talonario" } },
    ]);
    await talonario.getByRole("alert").filter({ hasText: "Descarga cancelada." }).waitFor();
    await page.locator(".toast").getByText("Descarga cancelada.").waitFor();
    // The action row is back, so the user can try again.
    await talonario.getByRole("button", { name: "Instalar escritorio" }).waitFor();
    expect(await talonario.getByRole("progressbar").count()).toBe(0);
  });

  it("updates every application with an update, one after the other", async () => {
    const { page, host } = await start();
    await navigate(page, "Actualizaciones");
    const summary = (name: string) => page.getByRole("heading", { level: 2, name });
    await summary("2 novedades para tu escritorio.").waitFor();
    const updateAll = page.getByRole("button", { name: "Actualizar todas" });
    await updateAll.click();

    await expect.poll(() => host.pendingInstalls()).toEqual(["telar"]);
    await page.getByRole("heading", { name: "En curso · 1" }).waitFor();
    expect(await updateAll.isDisabled()).toBe(true);

    await host.finishInstall("telar");
    await expect.poll(() => host.pendingInstalls()).toEqual(["corrillo"]);
    await host.finishInstall("corrillo");

    await summary("Todo en su sitio. Todo al día.").waitFor();
    const installed = (await host.calls("install_app")).map((c) => c.args.appId);
    expect(installed).toEqual(["telar", "corrillo"]);
    expect(await page.getByRole("button", { name: "Actualizar todas" }).count()).toBe(0);
  });
});

describe("detail dialog", () => {
  it("uninstalls after the confirmation and closes", async () => {
    const { page, host } = await start();
    await navigate(page, "Aplicaciones");
    const clientela = card(page, "Clientela");
    await clientela.getByRole("button", { name: "Información de Clientela" }).click();
    const dialog = page.getByRole("dialog", { name: "Clientela" });
    await dialog.waitFor();

    await dialog.getByRole("button", { name: "Desinstalar aplicación" }).click();
    await dialog.getByText("¿Quieres desinstalar Clientela?", { exact: false }).waitFor();
    expect(await host.calls("uninstall_app")).toEqual([]);
    await dialog.getByRole("button", { name: "Confirmar desinstalación" }).click();

    await notice(page, "Aplicación desinstalada.");
    await dialog.waitFor({ state: "detached" });
    expect(await host.calls("uninstall_app")).toEqual([
      { cmd: "uninstall_app", args: { appId: "clientela" } },
    ]);
    await clientela.getByRole("button", { name: "Instalar escritorio" }).waitFor();
  });
});

describe("applications view", () => {
  const ALL = [
    "Telar", "Corrillo", "Talonario", "Clientela", "Cuadrante", "Arqueo", "Pregón", "Catalejo",
    "Ostrana",
  ];

  it("lists the catalog with the listed maker products last, and its categories", async () => {
    const { page } = await start();
    await navigate(page, "Aplicaciones");
    await expect.poll(() => cardNames(page)).toEqual(ALL);
    expect(await page.locator(".category-row").getByRole("button").allTextContents()).toEqual([
      "Todas", "Organización", "Comunicación", "Finanzas", "Ventas", "Plataforma",
    ]);
    await page.getByText("9 aplicaciones").waitFor();
  });

  // Each case starts from the unfiltered view.
  const cases: {
    name: string;
    filter?: string;
    category?: string;
    search?: string;
    shown: string[] | { empty: string };
  }[] = [
    { name: "installed", filter: "Instaladas", shown: ["Telar", "Corrillo", "Clientela"] },
    {
      name: "desktop: installable for this platform, not arqueo whose release is for another",
      filter: "Escritorio",
      shown: ["Telar", "Corrillo", "Talonario", "Clientela", "Cuadrante"],
    },
    { name: "category", category: "Finanzas", shown: ["Talonario", "Arqueo", "Catalejo"] },
    {
      name: "category and filter",
      filter: "Instaladas",
      category: "Comunicación",
      shown: ["Corrillo"],
    },
    { name: "search in the description, any case", search: "TABLEROS", shown: ["Telar"] },
    { name: "search in the name, inside words", search: "lient", shown: ["Clientela"] },
    { name: "search with accents", search: "PREGÓN", shown: ["Pregón"] },
    {
      name: "nothing found",
      search: "no existe",
      shown: { empty: "No encontramos esa aplicación." },
    },
    {
      name: "nothing installed matches",
      filter: "Instaladas",
      search: "Talonario",
      shown: { empty: "Tu escritorio está listo para empezar." },
    },
    {
      name: "no installer in the category",
      filter: "Escritorio",
      category: "Plataforma",
      shown: { empty: "Los instaladores están en camino." },
    },
  ];

  it("filters by search, list filter and category", async () => {
    const { page } = await start();
    const search = page.getByRole("textbox", { name: "Buscar aplicaciones" });
    const filters = page.getByRole("group", { name: "Filtrar aplicaciones" });
    for (const c of cases) {
      await navigate(page, "Inicio");
      await navigate(page, "Aplicaciones");
      await expect.poll(() => cardNames(page)).toEqual(ALL);
      if (c.filter) {
        const button = filters.getByRole("button", { name: c.filter });
        await button.click();
        expect(await button.getAttribute("aria-pressed"), c.name).toBe("true");
      }
      if (c.category) {
        await page.locator(".category-row").getByRole("button", { name: c.category }).click();
      }
      if (c.search) {
        await search.fill(c.search);
      }
      if (Array.isArray(c.shown)) {
        await expect.poll(() => cardNames(page), { message: c.name }).toEqual(c.shown);
        await page.getByText(`${c.shown.length} aplicaciones`).waitFor();
      } else {
        await page.getByRole("heading", { level: 3, name: c.shown.empty }).waitFor();
        expect(await cardNames(page), c.name).toEqual([]);
        await page.getByRole("button", { name: "Ver toda la Suite" }).click();
        await expect.poll(() => cardNames(page), { message: c.name }).toEqual(ALL);
        expect(await search.inputValue()).toBe("");
      }
    }
  });
});

describe("native events and the window", () => {
  it("shows a blocked close as an alert", async () => {
    const { page, host } = await start();
    await expect.poll(() => host.listenerCount("close-blocked")).toBe(1);
    const sentence = "Hay una instalación en curso. Espera a que termine antes de salir.";
    await host.emit("close-blocked", sentence);
    await page.getByRole("alert").filter({ hasText: sentence }).waitFor();
    await page.getByRole("button", { name: "Cerrar notificación" }).click();
    await page.getByRole("alert").filter({ hasText: sentence }).waitFor({ state: "detached" });
  });

  it("sets the window's theme whenever the snapshot's theme changes", async () => {
    const { page, host } = await start({ theme: "dark" });
    await expect.poll(() => host.themes()).toEqual(["dark"]);
    const refresh = page.getByRole("button", { name: "Buscar novedades" });
    // The browser's own scheme is dark, so "system" shows dark.
    const steps: [string, string | null, string][] = [
      ["light", "light", "light"],
      ["system", null, "dark"],
      ["dark", "dark", "dark"],
    ];
    const expected: (string | null)[] = ["dark"];
    for (const [theme, windowTheme, documentTheme] of steps) {
      await host.changeSettings({ theme });
      await refresh.click();
      expected.push(windowTheme);
      await expect.poll(() => host.themes(), { message: theme }).toEqual(expected);
      await expect
        .poll(() => page.evaluate(() => document.documentElement.dataset.theme), { message: theme })
        .toBe(documentTheme);
    }
    // A snapshot with the same theme leaves the window alone.
    await refresh.click();
    await expect.poll(() => host.calls("refresh_catalog").then((c) => c.length)).toBe(4);
    await expect.poll(() => refresh.isEnabled()).toBe(true);
    await page.evaluate(
      () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
    );
    expect(await host.themes()).toEqual(expected);
  });
});
