// The settings view inside a host: every preference saved at once with its notice, the window's
// theme, the channel's silent refresh, and the launcher's own update through the fake host's
// self-update facility (check, download with progress, failure, install).
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot, type Settings } from "./support/catalog";
import { FakeHost, type HostSetup, type UpdateEvent } from "./support/fake-host";

const openTestPage = pagePerTest();

async function start(
  settings: Partial<Settings> = {},
  setup: HostSetup = {},
): Promise<{ page: Page; host: FakeHost }> {
  let host: FakeHost | undefined;
  const open = await openTestPage({
    beforePage: async (page) => {
      host = await FakeHost.install(page, trustedSnapshot(settings), setup);
    },
  });
  await open.page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
  return { page: open.page, host: host! };
}

async function openSettings(page: Page): Promise<void> {
  await page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button", { name: "Configuración" })
    .click();
  await page.getByRole("heading", { level: 1, name: "Hazlo tuyo" }).waitFor();
}

function toast(page: Page): Locator {
  return page.locator(".toast");
}

// The notice must appear, as information, then goes so the next one can be told apart.
async function expectNotice(page: Page, text: string, role: "status" | "alert" = "status") {
  await page.getByRole(role).filter({ hasText: text }).waitFor();
  await page.getByRole("button", { name: "Cerrar notificación" }).click();
  await toast(page).waitFor({ state: "detached" });
}

function launcherLine(page: Page): Locator {
  return page.locator(".launcher-update p");
}

function channelList(page: Page): Locator {
  return page.getByRole("combobox", { name: "Canal de actualizaciones" });
}

function checkButton(page: Page): Locator {
  return page.getByRole("button", { name: "Comprobar" });
}

function updateButton(page: Page): Locator {
  return page.getByRole("button", { name: "Actualizar Launcher" });
}

function progressBar(page: Page): Locator {
  return page.getByRole("progressbar", { name: "Actualización del Launcher" });
}

function barWidth(page: Page): Promise<string> {
  return progressBar(page)
    .locator("span")
    .evaluate((bar) => (bar as HTMLElement).style.width);
}

const savedPatches = async (host: FakeHost) =>
  (await host.calls("save_settings")).map((c) => c.args);

const OFFER = { version: "0.2.0", body: "Novedades:\n- Arranque más rápido.\n- Menos memoria." };

const progress = (chunkLength: number): UpdateEvent => ({
  event: "Progress",
  data: { chunkLength },
});

describe("preferences", () => {
  it("saves every change at once with its notice; the switches show the saved value", async () => {
    const { page, host } = await start({
      theme: "dark",
      closeToTray: true,
      checkOnStartup: false,
      channel: "stable",
    });
    await openSettings(page);
    await expect.poll(() => host.themes()).toEqual(["dark"]);
    const tray = page.getByRole("switch", { name: "Continuar en segundo plano al cerrar" });
    const atStart = page.getByRole("switch", { name: "Buscar novedades al iniciar" });
    expect(await tray.getAttribute("aria-checked")).toBe("true");
    expect(await atStart.getAttribute("aria-checked")).toBe("false");

    await tray.click();
    await expectNotice(page, "Preferencia guardada.");
    expect(await tray.getAttribute("aria-checked")).toBe("false");

    // Turned on later in the run, the start-up check runs at once, silently.
    await atStart.click();
    await expectNotice(page, "Preferencia guardada.");
    expect(await atStart.getAttribute("aria-checked")).toBe("true");
    await expect.poll(() => host.calls("updater.check").then((c) => c.length)).toBe(1);
    await launcherLine(page).getByText("Tu Launcher está al día.").waitFor();

    const patches = await savedPatches(host);
    expect(patches.map((p) => [p.closeToTray, p.checkOnStartup])).toEqual([
      [false, false],
      [false, true],
    ]);
    // The whole settings travel each time, with the rest unchanged.
    expect(patches[1]).toMatchObject({ theme: "dark", channel: "stable", companyId: null });
    expect(await toast(page).count()).toBe(0);
  });

  // Each choice, also the one already selected, saves and reaches the page and the window; the
  // browser's own scheme is dark, so "system" shows dark.
  interface ThemeStep {
    option: string;
    saved: string;
    // What the window is set to; "same": left alone.
    window: string | null | "same";
    page: string;
  }
  const themes: ThemeStep[] = [
    { option: "Claro", saved: "light", window: "light", page: "light" },
    { option: "Claro", saved: "light", window: "same", page: "light" },
    { option: "Sistema", saved: "system", window: null, page: "dark" },
    { option: "Oscuro", saved: "dark", window: "dark", page: "dark" },
  ];

  it("applies each theme to the page and to the window", async () => {
    const { page, host } = await start({ theme: "dark" });
    await openSettings(page);
    const expectedThemes: (string | null)[] = ["dark"];
    await expect.poll(() => host.themes()).toEqual(expectedThemes);
    for (const [index, step] of themes.entries()) {
      const label = `${index}: ${step.option}`;
      const option = page.locator(".theme-options").getByRole("button", { name: step.option });
      await option.click();
      await expectNotice(page, "Preferencia guardada.");
      expect((await savedPatches(host)).at(-1)?.theme, label).toBe(step.saved);
      expect(await host.calls("save_settings").then((c) => c.length), label).toBe(index + 1);
      expect(await option.getAttribute("aria-pressed"), label).toBe("true");
      await expect
        .poll(() => page.evaluate(() => document.documentElement.dataset.theme), { message: label })
        .toBe(step.page);
      // The same theme again leaves the window alone.
      if (step.window !== "same") {
        expectedThemes.push(step.window);
      }
      await expect.poll(() => host.themes(), { message: label }).toEqual(expectedThemes);
    }
    expect(await page.locator(".theme-option.selected").count()).toBe(1);
  });

  it("changes the channel with one silent catalog refresh, then checks on it", async () => {
    const { page, host } = await start({ channel: "stable" });
    await openSettings(page);
    expect(await host.calls("refresh_catalog")).toEqual([]);
    await channelList(page).selectOption("beta");
    await expectNotice(page, "Preferencia guardada.");
    expect((await savedPatches(host)).map((p) => p.channel)).toEqual(["beta"]);
    await expect.poll(() => host.calls("refresh_catalog").then((c) => c.length)).toBe(1);
    expect(await channelList(page).inputValue()).toBe("beta");

    await checkButton(page).click();
    await launcherLine(page).getByText("Tu Launcher está al día.").waitFor();
    expect((await host.calls("updater.check")).map((c) => c.args)).toEqual([
      { timeout: 25_000, headers: { "x-halvoren-channel": "beta" } },
    ]);
    // Silent: no notice about the catalog, and no second refresh.
    expect(await toast(page).count()).toBe(0);
    expect(await host.calls("refresh_catalog").then((c) => c.length)).toBe(1);
  });

  it("keeps the saved value and shows the native side's refusal", async () => {
    const { page, host } = await start({ closeToTray: true });
    await openSettings(page);
    await host.script("save_settings", {
      error: { message: "Preferencia no válida.", status: null, captcha: null },
    });
    const tray = page.getByRole("switch", { name: "Continuar en segundo plano al cerrar" });
    await tray.click();
    await expectNotice(page, "Preferencia no válida.", "alert");
    expect(await tray.getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("status").filter({ hasText: "Preferencia guardada." }).count())
      .toBe(0);
  });

  it("locks the channel list while the launcher's check runs", async () => {
    const { page, host } = await start({ channel: "stable" });
    await openSettings(page);
    await host.script("updater.check", { hold: "check" });
    expect(await channelList(page).isEnabled()).toBe(true);
    await checkButton(page).click();
    await expect.poll(() => host.held()).toEqual(["check"]);
    await launcherLine(page).getByText("Buscando una actualización del Launcher…").waitFor();
    expect(await channelList(page).isDisabled()).toBe(true);
    expect(await checkButton(page).isDisabled()).toBe(true);

    await host.answer("check", { value: null });
    await launcherLine(page).getByText("Tu Launcher está al día.").waitFor();
    await expect.poll(() => channelList(page).isEnabled()).toBe(true);
    expect(await host.calls("save_settings")).toEqual([]);
  });
});

describe("launcher update", () => {
  it("finds an update, downloads it with progress and shows the failure", async () => {
    const { page, host } = await start();
    await openSettings(page);
    await launcherLine(page).getByText("Actualizaciones oficiales con firma", { exact: false })
      .waitFor();
    await host.script("updater.check", { value: OFFER });
    await checkButton(page).click();

    await expectNotice(page, "Nueva versión del Launcher: 0.2.0.");
    await launcherLine(page).getByText("Halvoren Launcher 0.2.0 está disponible.").waitFor();
    expect(await page.locator("pre.release-notes").textContent()).toBe(OFFER.body);
    expect((await host.calls("updater.check")).map((c) => c.args)).toEqual([
      { timeout: 25_000, headers: { "x-halvoren-channel": "stable" } },
    ]);

    await updateButton(page).click();
    await expect.poll(() => host.installingUpdate()).toBe(true);
    expect((await host.calls("updater.downloadAndInstall")).map((c) => c.args)).toEqual([
      { rid: 1 },
    ]);
    await launcherLine(page).getByText("Descargando la actualización firmada…").waitFor();
    expect(await progressBar(page).getAttribute("aria-valuenow")).toBe("0");
    // Nothing may start beside the install: no check, no channel change, no second install.
    expect(await checkButton(page).isDisabled()).toBe(true);
    expect(await channelList(page).isDisabled()).toBe(true);
    expect(await updateButton(page).isDisabled()).toBe(true);

    await host.updateEvent({ event: "Started", data: { contentLength: 1000 } });
    for (const [chunk, percent] of [[400, 40], [400, 80], [200, 100]]) {
      await host.updateEvent(progress(chunk));
      await expect
        .poll(() => progressBar(page).getAttribute("aria-valuenow"))
        .toBe(String(percent));
      expect(await barWidth(page)).toBe(`${percent}%`);
    }
    await host.updateEvent({ event: "Finished" });
    await launcherLine(page)
      .getByText("Verificando firma e instalando la actualización…")
      .waitFor();

    const failure = "La firma del paquete no corresponde a la versión 0.2.0.";
    await host.endUpdate(failure);
    await expectNotice(page, failure, "alert");
    await launcherLine(page).getByText(failure).waitFor();
    await progressBar(page).waitFor({ state: "detached" });
    // The offer stays, so the user can try again.
    expect(await updateButton(page).isEnabled()).toBe(true);
    expect(await channelList(page).isEnabled()).toBe(true);
    expect(await host.offers()).toEqual([1]);
  });

  it("tries again after a failure: unknown size, then installed and released", async () => {
    const { page, host } = await start();
    await openSettings(page);
    await host.script("updater.check", { value: OFFER });
    await checkButton(page).click();
    await expectNotice(page, "Nueva versión del Launcher: 0.2.0.");

    await updateButton(page).click();
    await host.updateEvent({ event: "Started", data: { contentLength: 1000 } });
    await host.updateEvent(progress(500));
    await expect.poll(() => progressBar(page).getAttribute("aria-valuenow")).toBe("50");
    await host.endUpdate("Se ha perdido la conexión con el servidor de descargas.");
    await expectNotice(page, "Se ha perdido la conexión con el servidor de descargas.", "alert");

    // A second try starts from nothing; without a size the bar shows its fixed part.
    await updateButton(page).click();
    await expect.poll(() => host.installingUpdate()).toBe(true);
    await host.updateEvent({ event: "Started", data: { contentLength: null } });
    await host.updateEvent(progress(700));
    await expect.poll(() => progressBar(page).getAttribute("aria-valuenow")).toBe(null);
    expect(await barWidth(page)).toBe("25%");
    await host.updateEvent({ event: "Finished" });
    await host.endUpdate();

    await launcherLine(page)
      .getByText(
        "Actualización instalada. Cierra y vuelve a abrir el Launcher si el sistema no lo " +
          "reinicia.",
      )
      .waitFor();
    await updateButton(page).waitFor({ state: "detached" });
    expect(await page.locator("pre.release-notes").count()).toBe(0);
    expect((await host.calls("updater.downloadAndInstall")).map((c) => c.args)).toEqual([
      { rid: 1 },
      { rid: 1 },
    ]);
    // Installed: the page lets the shell forget the offer.
    await expect.poll(() => host.offers()).toEqual([]);
    expect((await host.calls("updater.close")).map((c) => c.args)).toEqual([{ rid: 1 }]);
  });

  it("reports a failed check as an alert; a new check closes the offer it replaces", async () => {
    const { page, host } = await start();
    await openSettings(page);
    await host.script(
      "updater.check",
      { value: OFFER },
      { error: "No se pudo contactar con el servidor de actualizaciones." },
    );
    await checkButton(page).click();
    await expectNotice(page, "Nueva versión del Launcher: 0.2.0.");
    await checkButton(page).click();
    await expectNotice(page, "No se pudo contactar con el servidor de actualizaciones.", "alert");
    await launcherLine(page)
      .getByText("No se pudo contactar con el servidor de actualizaciones.")
      .waitFor();
    expect(await updateButton(page).count()).toBe(0);
    expect((await host.calls("updater.close")).map((c) => c.args)).toEqual([{ rid: 1 }]);
    expect(await host.offers()).toEqual([]);
  });

  it("checks once at start, silently, when the user wants checks at start", async () => {
    const { page, host } = await start(
      { checkOnStartup: true },
      { replies: { "updater.check": [{ value: OFFER }] } },
    );
    await expect.poll(() => host.calls("updater.check").then((c) => c.length)).toBe(1);
    await openSettings(page);
    await launcherLine(page).getByText("Halvoren Launcher 0.2.0 está disponible.").waitFor();
    await updateButton(page).waitFor();
    expect(await toast(page).count()).toBe(0);
    // Coming back to the view does not check again.
    await page
      .getByRole("navigation", { name: "Navegación principal" })
      .getByRole("button", { name: "Inicio" })
      .click();
    await openSettings(page);
    await updateButton(page).waitFor();
    expect(await host.calls("updater.check").then((c) => c.length)).toBe(1);
    // The updates view tells the same.
    await page
      .getByRole("navigation", { name: "Navegación principal" })
      .getByRole("button", { name: "Actualizaciones" })
      .click();
    await page
      .locator(".main-content")
      .getByText("Halvoren Launcher 0.2.0 está disponible.")
      .waitFor();
  });
});
