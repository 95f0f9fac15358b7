// The detail dialog and the code dialog under real key presses and pointer clicks: focus that
// stays inside while controls turn disabled, Escape during a slow uninstall, clicks on the
// dialog's own padding against clicks on its backdrop, and the uninstall question in view.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot, type Snapshot } from "./support/catalog";
import { codeChallenge, FakeHost } from "./support/fake-host";

const openTestPage = pagePerTest();

// Telar with a description and release notes as long as the catalog's own, so its dialog is
// taller than the window and scrolls.
function longTelar(): Snapshot {
  const snapshot = trustedSnapshot();
  const telar = snapshot.catalog.apps.find((app) => app.id === "telar")!;
  telar.description =
    "Tableros compartidos, tareas, calendarios y seguimiento de proyectos para que todo el " +
    "equipo sepa qué toca hoy, qué viene después y quién se encarga de cada paso.";
  const stable = telar.releases.find((release) => release.version === "1.2.0")!;
  stable.notes = [
    "Tableros más rápidos con cientos de tarjetas.",
    "Nuevas vistas de calendario por semana y por mes.",
    "Etiquetas de colores compartidas entre tableros.",
    "Plantillas para proyectos que se repiten.",
    "Avisos de vencimiento en el escritorio.",
    "Exportación de tableros a hojas de cálculo.",
    "Mejoras de accesibilidad con el teclado.",
    "Correcciones de estabilidad.",
  ].join("\n");
  return snapshot;
}

async function start(width = 1320, height = 900): Promise<{ page: Page; host: FakeHost }> {
  let host: FakeHost | undefined;
  const open = await openTestPage({
    width,
    height,
    beforePage: async (page) => {
      host = await FakeHost.install(page, longTelar());
    },
  });
  await open.page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
  return { page: open.page, host: host! };
}

// By place: narrow layouts show the sidebar entries as icons only.
async function openDetails(page: Page, name: string): Promise<Locator> {
  await page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button")
    .nth(1)
    .click();
  await page.getByRole("button", { name: `Información de ${name}` }).click();
  const dialog = page.getByRole("dialog", { name });
  await dialog.waitFor();
  return dialog;
}

// Two painted frames: the close event and a re-render have had their turn.
function frames(page: Page): Promise<void> {
  return page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
  );
}

function isOpen(dialog: Locator): Promise<boolean> {
  return dialog.evaluate((element) => (element as HTMLDialogElement).open && element.isConnected);
}

function holdsFocus(dialog: Locator): Promise<boolean> {
  return dialog.evaluate((element) => element.contains(document.activeElement));
}

const QUESTION = "¿Quieres desinstalar Telar?";

describe("detail dialog", () => {
  it("stays open through Escapes, the backdrop and Cerrar while uninstalling", async () => {
    const { page, host } = await start();
    await host.script("uninstall_app", { hold: "uninstall" });
    const dialog = await openDetails(page, "Telar");
    await dialog.getByRole("button", { name: "Desinstalar aplicación" }).click();
    // The pressed button left the page; the focus did not leave the dialog.
    await expect.poll(() => holdsFocus(dialog)).toBe(true);
    const confirm = dialog.getByRole("button", { name: "Confirmar desinstalación" });
    await confirm.click();
    await expect.poll(() => confirm.isDisabled()).toBe(true);
    await expect.poll(() => host.held()).toEqual(["uninstall"]);
    await expect.poll(() => holdsFocus(dialog)).toBe(true);

    for (let press = 1; press <= 5; press++) {
      await page.keyboard.press("Escape");
      await frames(page);
      expect(await isOpen(dialog), `after Escape ${press}`).toBe(true);
    }
    await page.mouse.click(6, 6);
    await dialog.getByRole("button", { name: "Cerrar" }).click();
    await frames(page);
    expect(await isOpen(dialog)).toBe(true);
    // Closed by the browser itself while the page still holds it: shown again.
    await dialog.evaluate((element) => (element as HTMLDialogElement).close());
    await frames(page);
    expect(await isOpen(dialog)).toBe(true);
    expect(await dialog.isVisible()).toBe(true);
    expect(await holdsFocus(dialog)).toBe(true);

    const refusal = "La aplicación se está ejecutando. Ciérrala para continuar.";
    await host.answer("uninstall", { error: { message: refusal, status: null, captcha: null } });
    await page.getByRole("alert").filter({ hasText: refusal }).waitFor();
    await dialog.getByRole("button", { name: "Desinstalar aplicación" }).waitFor();
    expect(await isOpen(dialog)).toBe(true);
    // The dialog and the notification sit in the shell, after the workspace.
    expect(
      await page.evaluate(() => [
        document.querySelector(".shell > .workspace ~ dialog.modal") !== null,
        document.querySelector(".shell > .workspace ~ .toast") !== null,
      ]),
    ).toEqual([true, true]);

    // No longer uninstalling: Escape closes, and another application's details open.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const other = await openDetails(page, "Clientela");
    expect(await isOpen(other)).toBe(true);
    expect(await other.isVisible()).toBe(true);
    expect(await host.calls("uninstall_app")).toEqual([
      { cmd: "uninstall_app", args: { appId: "telar" } },
    ]);
  });

  it("keeps the question on a click in its padding or a gap and closes on the backdrop", async () => {
    const { page } = await start();
    const dialog = await openDetails(page, "Telar");
    await dialog.getByRole("button", { name: "Desinstalar aplicación" }).click();
    await dialog.getByText(QUESTION).waitFor();

    // Points whose topmost element is the dialog itself: its left padding beside the title,
    // and the gap between the description and the facts.
    const points = await dialog.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const title = element.querySelector("h2")!.getBoundingClientRect();
      const description = element.querySelector(".detail-description")!.getBoundingClientRect();
      const facts = element.querySelector(".detail-facts")!.getBoundingClientRect();
      const padding = { x: box.left + 8, y: title.top + title.height / 2 };
      const gap = { x: box.left + box.width / 2, y: (description.bottom + facts.top) / 2 };
      return [padding, gap].map((point) => ({
        ...point,
        onDialog: document.elementFromPoint(point.x, point.y) === element,
      }));
    });
    for (const point of points) {
      expect(point.onDialog, `${point.x},${point.y} is on the dialog itself`).toBe(true);
      await page.mouse.click(point.x, point.y);
      await frames(page);
      expect(await isOpen(dialog)).toBe(true);
      expect(await dialog.getByText(QUESTION).isVisible()).toBe(true);
    }

    await page.mouse.click(6, 6);
    await dialog.waitFor({ state: "detached" });
  });

  it.each([
    [1320, 900],
    [520, 900],
  ])("shows the uninstall question's buttons at %i x %i", async (width, height) => {
    const { page } = await start(width, height);
    const dialog = await openDetails(page, "Telar");
    await dialog.getByRole("button", { name: "Desinstalar aplicación" }).click();
    // Taller than it shows, so where the question appears matters.
    expect(await dialog.evaluate((element) => element.scrollHeight > element.clientHeight)).toBe(
      true,
    );
    const row = dialog.locator(".button-row");
    await row.waitFor();
    await frames(page);
    const placement = await row.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const shown = element.closest("dialog")!.getBoundingClientRect();
      return {
        insideDialog: box.top >= shown.top && box.bottom <= shown.bottom,
        insideWindow: box.top >= 0 && box.bottom <= window.innerHeight,
      };
    });
    expect(placement).toEqual({ insideDialog: true, insideWindow: true });
    for (const name of ["Confirmar desinstalación", "Cancelar"]) {
      expect(await dialog.getByRole("button", { name, exact: true }).isVisible()).toBe(true);
    }
  });
});

const CHALLENGE = codeChallenge();

describe("code dialog", () => {
  it("keeps the focus while a code is checked and cancels on Escape", async () => {
    const { page, host } = await start();
    await page
      .getByRole("navigation", { name: "Navegación principal" })
      .getByRole("button")
      .nth(3)
      .click();
    const form = page.locator("form.login-panel");
    await form.getByRole("textbox", { name: "Correo electrónico" }).fill("ana@empresa.com");
    await form.getByLabel("Contraseña", { exact: true }).fill("secreto");
    const asksForCode = { value: { secondFactorRequired: true, challenge: CHALLENGE } };
    await host.script("login", asksForCode);
    await host.script("email_factor", { hold: "first check" }, { hold: "second check" });
    await form.getByRole("button", { name: "Iniciar sesión" }).click();

    const dialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
    const code = dialog.getByRole("textbox", { name: "Código de seis dígitos" });
    const codeFocused = () => code.evaluate((field) => field === document.activeElement);
    await code.pressSequentially("123456");
    const check = async () => {
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Comprobando…" }).waitFor();
      expect(await code.isDisabled()).toBe(true);
      await expect.poll(() => holdsFocus(dialog)).toBe(true);
    };
    // A refused code gives the field its focus back for the next try.
    await check();
    await host.answer("first check", { value: { ok: false, message: "El código no es correcto." } });
    await dialog.getByRole("alert").getByText("El código no es correcto.").waitFor();
    await expect.poll(codeFocused).toBe(true);

    await check();

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    const cancelled = "Comprobación cancelada. Puedes volver a iniciar sesión.";
    await form.getByRole("alert").getByText(cancelled, { exact: true }).waitFor();
    // The late answer finds nothing to settle.
    await host.answer("second check", { value: { ok: false, message: "El código no es correcto." } });

    await host.script("login", asksForCode);
    await form.getByRole("button", { name: "Iniciar sesión" }).click();
    await expect.poll(codeFocused).toBe(true);
  });
});
