// The accessibility engine over every view, the detail dialog (also asking to uninstall), the
// code dialog and the settings, in both themes at the window's width, a narrow window and a
// phone-like width: no serious or critical violation, except text whose colour the design fixes.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { measureCardTexts, runAxe, type AxeReport, type FixedColour } from "./support/axe";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot } from "./support/catalog";
import { codeChallenge, FakeHost } from "./support/fake-host";
import { shoot } from "./support/pictures";

const openTestPage = pagePerTest();

// Text whose colour the design names, below 4.5:1 on the light theme's surfaces; the dark
// theme's colours all reach it.
const FIXED: Record<"light" | "dark", FixedColour[]> = {
  light: [
    { selector: ".badge:not(.green):not(.amber)", color: "#727d91", why: "badge: muted text" },
    { selector: ".badge.green", color: "#12876b", why: "green badge: its colour" },
    { selector: ".badge.amber", color: "#bd790b", why: "amber badge: its colour" },
    { selector: ".notice:not(.error)", color: "#727d91", why: "notice: muted text" },
    { selector: ".notice.error, .notice.error *", color: "#cc4657", why: "error notice: danger" },
    { selector: ".button.subtle, .button.subtle *", color: "#727d91", why: "subtle button: muted" },
  ],
  dark: [],
};

const CHALLENGE = codeChallenge();

// By place: narrow layouts show the sidebar entries as icons only.
const NAV = { home: 0, apps: 1, updates: 2, account: 3, settings: 4 };

async function go(page: Page, view: keyof typeof NAV): Promise<void> {
  await page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button")
    .nth(NAV[view])
    .click();
  await page.locator("main").getByRole("heading", { level: 1 }).waitFor();
}

describe.each(["light", "dark"] as const)("in the %s theme", (theme) => {
  it.each([1320, 930, 520])("at %i px", async (width) => {
    let host: FakeHost | undefined;
    const { page } = await openTestPage({
      width,
      height: 870,
      colorScheme: theme,
      beforePage: async (given) => {
        host = await FakeHost.install(given, trustedSnapshot({ theme }));
      },
    });
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
    const found: Record<string, AxeReport["violations"]> = {};
    const standing = new Map<string, AxeReport["standing"][number]>();
    const suffix = `${theme}-${width}`;
    // Each state checked is also pictured, to see what a finding points at.
    const check = async (name: string, scope = "body") => {
      await shoot(page, `checked-${name.replace(/[ ,]+/g, "-")}-${suffix}`);
      const report = await runAxe(page, scope, FIXED[theme]);
      const cards = await measureCardTexts(page, FIXED[theme]);
      found[name] = [...report.violations, ...cards.violations];
      for (const entry of [...report.standing, ...cards.standing]) {
        const key = `${entry.selector} ${entry.color} on ${entry.background}`;
        if (!standing.has(key) || standing.get(key)!.ratio > entry.ratio) {
          standing.set(key, entry);
        }
      }
    };

    await check("home");
    await go(page, "apps");
    await check("apps");
    await go(page, "updates");
    await check("updates");
    await go(page, "settings");
    await check("settings");

    await go(page, "apps");
    await page.getByRole("button", { name: "Información de Telar" }).click();
    const detail = page.getByRole("dialog", { name: "Telar" });
    await detail.waitFor();
    await check("detail", "dialog[open]");
    await detail.getByRole("button", { name: "Desinstalar aplicación" }).click();
    await detail.getByRole("button", { name: "Confirmar desinstalación" }).waitFor();
    await check("detail asking to uninstall", "dialog[open]");
    await detail.getByRole("button", { name: "Cerrar" }).click();
    await detail.waitFor({ state: "detached" });

    await go(page, "account");
    await check("account, signed out");
    const form = page.locator("form.login-panel");
    await form.getByRole("textbox", { name: "Correo electrónico" }).fill("ana@empresa.com");
    await form.getByLabel("Contraseña", { exact: true }).fill("secreto");
    await host!.script("login", { value: { secondFactorRequired: true, challenge: CHALLENGE } });
    await host!.script("email_factor", { value: { ok: true, proof: "e".repeat(64) } });
    await form.getByRole("button", { name: "Iniciar sesión" }).click();
    const codeDialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
    await codeDialog.getByRole("textbox", { name: "Código de seis dígitos" }).fill("123456");
    await check("code dialog", "dialog[open]");
    await codeDialog.getByRole("button", { name: "Verificar código" }).click();
    await codeDialog.waitFor({ state: "hidden" });
    await page.locator(".profile-banner").getByRole("heading", { name: "Ana López" }).waitFor();
    await check("account, signed in");

    if (standing.size > 0) {
      console.log(
        `Left standing, ${suffix}:\n` +
          [...standing.values()]
            .map((s) => `  ${s.selector} ${s.color} on ${s.background}: ${s.ratio}:1`)
            .join("\n"),
      );
    }
    const clean = Object.fromEntries(Object.keys(found).map((name) => [name, []]));
    expect(found).toEqual(clean);
  });
});
