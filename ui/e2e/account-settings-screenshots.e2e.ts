// Pictures of the account (signed out, the second-factor dialog, signed in) and the settings
// view with a launcher update on offer and being installed, in both themes at the window's
// width and a phone-like width, saved beside the catalog views' pictures. Each page must also
// load without an error or a policy violation.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot } from "./support/catalog";
import { FakeHost, type HostSetup } from "./support/fake-host";
import { shoot } from "./support/pictures";

const WIDTHS = [1320, 520];
const HEIGHT = 870;
const SERVER_NOW = 1_700_000_000;

const openTestPage = pagePerTest();

const SETUP: HostSetup = {
  profile: {
    user: { name: "Ana María López", email: "ana.lopez@talleres-ana.es" },
    companies: [
      { idcompany: 7, name: "Talleres Ana" },
      { idcompany: 9, name: "Estudio Norte" },
    ],
    warning: null,
  },
  billing: {
    "7": {
      state: "active",
      effective_plan: "pro",
      plans: [{ version_id: "pro", name: "Pro" }],
      credits: { wallet: { balance_raw: 12345.67891 }, wallet_state: "observed_raw" },
      paid_until: 1798675200,
    },
  },
  replies: {
    // Found by the silent check at start, so the settings view offers it without a notice.
    "updater.check": [
      {
        value: {
          version: "0.2.0",
          body: "Novedades:\n- Arranque más rápido.\n- Menos memoria en segundo plano.",
        },
      },
    ],
    login: [
      {
        value: {
          secondFactorRequired: true,
          challenge: {
            id: "a".repeat(32),
            token: "b".repeat(64),
            email: "a***@talleres-ana.es",
            expiresAt: SERVER_NOW + 600,
            resendAt: SERVER_NOW + 30,
            serverTime: SERVER_NOW,
            purpose: "login",
          },
          delivery: "sent",
        },
      },
    ],
    email_factor: [{ value: { ok: true, proof: "e".repeat(64) } }],
  },
};

// By name: narrow layouts hide the labels, not the names.
function navigate(page: Page, label: string): Promise<void> {
  return page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button", { name: label })
    .click();
}

describe.each(["dark", "light"] as const)("pictures in the %s theme", (theme) => {
  it.each(WIDTHS)("at %i px", async (width) => {
    let host: FakeHost | undefined;
    const open = await openTestPage({
      width,
      height: HEIGHT,
      colorScheme: theme,
      beforePage: async (page) => {
        host = await FakeHost.install(
          page,
          trustedSnapshot({ theme, companyId: 7, checkOnStartup: true }),
          SETUP,
        );
      },
    });
    const { page } = open;
    const suffix = `${theme}-${width}`;
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();

    await navigate(page, "Mi cuenta");
    const form = page.locator("form.login-panel");
    await form.waitFor();
    await shoot(page, `account-signed-out-${suffix}`);

    await form
      .getByRole("textbox", { name: "Correo electrónico" })
      .fill("ana.lopez@talleres-ana.es");
    await form.getByLabel("Contraseña", { exact: true }).fill("secreto");
    await form.getByRole("button", { name: "Iniciar sesión" }).click();
    const dialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
    const code = dialog.getByRole("textbox", { name: "Código de seis dígitos" });
    await code.fill("123456");
    await shoot(page, `second-factor-${suffix}`);

    await dialog.getByRole("button", { name: "Verificar código" }).click();
    await page.locator(".credit-card h3").getByText("12.345,6789").waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await shoot(page, `account-signed-in-${suffix}`);

    await navigate(page, "Configuración");
    await page.getByRole("button", { name: "Actualizar Launcher" }).waitFor();
    await shoot(page, `settings-${suffix}`);
    // The launcher's own update further down.
    await page.locator(".launcher-update").scrollIntoViewIfNeeded();
    await shoot(page, `settings-update-${suffix}`);

    await page.getByRole("button", { name: "Actualizar Launcher" }).click();
    await host!.updateEvent({ event: "Started", data: { contentLength: 1000 } });
    await host!.updateEvent({ event: "Progress", data: { chunkLength: 400 } });
    const bar = page.getByRole("progressbar", { name: "Actualización del Launcher" });
    await expect.poll(() => bar.getAttribute("aria-valuenow")).toBe("40");
    await shoot(page, `settings-installing-${suffix}`);
  });
});
