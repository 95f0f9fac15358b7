// Answers of the wrong type on the production build. The service's profile and billing overview
// reach the page as it sent them: with a remembered session the profile is asked for at every
// start, so a field of the wrong type must not take the page down. And a view that throws all
// the same stays inside its area while the frame goes on working.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest, type OpenPage } from "./support/browser";
import { trustedSnapshot } from "./support/catalog";
import { FakeHost } from "./support/fake-host";
import { shoot } from "./support/pictures";

const openTestPage = pagePerTest();

const WRONG_PROFILE = {
  user: { name: 42, email: { address: "ana@empresa.com" } },
  companies: [null, { idcompany: 7, name: { es: "Talleres Ana" } }, "Estudio Norte"],
  warning: { message: "Sin empresas" },
};

const WRONG_OVERVIEW = {
  state: "__proto__",
  managed_contract: "no",
  effective_plan: "pro",
  plans: { pro: { name: "Pro" } },
  credits: { wallet: [12.5], wallet_state: "observed_raw" },
  paid_until: "mañana",
};

const VIEWS = [
  ["Inicio", "Tu espacio Halvoren"],
  ["Aplicaciones", "Explora tu Suite"],
  ["Actualizaciones", "Siempre un paso adelante"],
  ["Configuración", "Hazlo tuyo"],
  ["Mi cuenta", "Mi cuenta"],
] as const;

async function navigate(page: Page, label: string, title: string): Promise<void> {
  await page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button", { name: label })
    .click();
  await page.getByRole("heading", { level: 1, name: title }).waitFor();
}

async function visitEveryView(page: Page): Promise<void> {
  await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
  for (const [label, title] of VIEWS) {
    await navigate(page, label, title);
  }
}

// Takes the console errors a test expects out of the page's problems, so only others fail it.
function takeConsoleErrors(open: OpenPage, pattern: RegExp): string[] {
  const taken = open.problems.filter((problem) => problem.startsWith("console error:") && pattern.test(problem));
  open.problems.splice(0, open.problems.length, ...open.problems.filter((problem) => !taken.includes(problem)));
  return taken;
}

describe("answers of the wrong type", () => {
  it("a remembered session with such a profile and overview keeps every view, at every start", async () => {
    let host: FakeHost | undefined;
    const { page } = await openTestPage({
      colorScheme: "light",
      beforePage: async (p) => {
        host = await FakeHost.install(p, trustedSnapshot({ theme: "light" }), {
          remembered: true,
          replies: { restore_session: [{ value: WRONG_PROFILE }, { value: WRONG_PROFILE }] },
          billing: { "7": WRONG_OVERVIEW },
        });
      },
    });
    await visitEveryView(page);

    const banner = page.locator(".profile-banner");
    await banner.getByText("Sesión iniciada").waitFor();
    expect(await banner.getByRole("heading").textContent()).toBe("");
    expect(await banner.locator("p").textContent()).toBe("");
    // The only usable company is chosen and shown by its number, as it has no name in text.
    const select = page.getByRole("combobox", { name: "Empresa activa" });
    expect(await select.locator("option").allTextContents()).toEqual(["Selecciona una empresa", "7"]);
    expect(await select.inputValue()).toBe("7");
    const plan = page.locator(".account-card").first();
    await plan.getByRole("heading", { name: "pro" }).waitFor();
    expect(await plan.locator(".badge").textContent()).toBe("__proto__");
    expect(await plan.locator("p").textContent()).toBe(
      "Consulta los detalles y las condiciones de tu modalidad en Ostrana.",
    );
    const credits = page.locator(".credit-card");
    expect(await credits.getByRole("heading").textContent()).toBe("—");
    expect(await page.locator("main").getByRole("alert").count()).toBe(0);
    await shoot(page, "account-wrong-answers-light-1320");

    // The next start asks for the same profile again.
    await page.reload();
    await visitEveryView(page);
    await banner.getByText("Sesión iniciada").waitFor();
    expect((await host!.calls("restore_session")).length).toBe(1);

    // And the user can still sign out from it.
    await banner.getByRole("button", { name: "Cerrar sesión" }).click();
    await page.locator("form.login-panel").waitFor();
    expect(await host!.signedIn()).toBe(false);
  });

  it("a view that throws shows its failure in its own area; the frame and the other views go on", async () => {
    const snapshot = trustedSnapshot({ theme: "light" });
    // Not something the native side sends: a catalog name of the wrong type makes the catalog
    // views throw, which is all this needs.
    const telar = snapshot.catalog.apps.find((app) => app.id === "telar")!;
    (telar as unknown as { name: unknown }).name = { es: "Telar" };
    const open = await openTestPage({
      colorScheme: "light",
      beforePage: async (p) => {
        await FakeHost.install(p, snapshot);
      },
    });
    const { page } = open;
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
    const failure = page.locator("main").getByRole("alert");
    await failure.getByText("No se ha podido mostrar esta sección.").waitFor();
    await shoot(page, "view-failure-light-1320");

    // Trying again renders the view again, which fails again.
    await failure.getByRole("button", { name: "Reintentar" }).click();
    await failure.getByText("No se ha podido mostrar esta sección.").waitFor();

    await navigate(page, "Configuración", "Hazlo tuyo");
    await page.getByRole("switch", { name: "Buscar novedades al iniciar" }).click();
    await page.getByRole("status").getByText("Preferencia guardada.").waitFor();
    await navigate(page, "Mi cuenta", "Mi cuenta");
    await page.locator("form.login-panel").waitFor();
    await page.getByRole("button", { name: "Ver actualizaciones" }).click();
    await page.getByRole("heading", { level: 1, name: "Siempre un paso adelante" }).waitFor();
    await navigate(page, "Aplicaciones", "Explora tu Suite");
    await failure.getByText("No se ha podido mostrar esta sección.").waitFor();

    // React reports each failed render to the console: those are expected here.
    expect(takeConsoleErrors(open, /react\.dev\/errors\/31|Objects are not valid as a React child/).length).toBeGreaterThan(0);
  });
});
