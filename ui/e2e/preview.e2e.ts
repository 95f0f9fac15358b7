// The page in an ordinary browser: no host, the browser preview answers the commands.
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";

const openTestPage = pagePerTest();

describe("browser preview", () => {
  it("starts on the home view under the product's policy, with its own fonts", async () => {
    const open = await openTestPage();
    const { page } = open;
    await expect
      .poll(() => page.getByRole("heading", { level: 1 }).textContent())
      .toBe("Tu espacio Halvoren");
    await page
      .getByText(
        "Vista en navegador · Las instalaciones y la sesión segura están disponibles en la " +
          "aplicación de escritorio.",
      )
      .waitFor();
    await page.getByRole("heading", { level: 2, name: /Grandes ideas\./ }).waitFor();

    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const inter = Array.from(document.fonts).filter(
        (face) => face.family.replace(/["']/g, "") === "Inter Variable",
      );
      return {
        status: document.fonts.status,
        loaded: inter.filter((face) => face.status === "loaded").length,
        failed: inter.filter((face) => face.status === "error").length,
        bodyFont: getComputedStyle(document.body).fontFamily,
      };
    });
    expect(fonts.status).toBe("loaded");
    expect(fonts.loaded).toBeGreaterThan(0);
    expect(fonts.failed).toBe(0);
    expect(fonts.bodyFont).toMatch(/^["']?Inter Variable/);
  });

  it("asks only for files that the build has, in every view", async () => {
    const open = await openTestPage();
    const { page, missingFiles } = open;
    const views = ["Aplicaciones", "Actualizaciones", "Mi cuenta", "Configuración", "Inicio"];
    for (const label of views) {
      await page
        .getByRole("navigation", { name: "Navegación principal" })
        .getByRole("button", { name: new RegExp(`^${label}`) })
        .click();
      await page.waitForFunction(() => Array.from(document.images).every((img) => img.complete));
    }
    expect(missingFiles).toEqual([]);
  });

  it("is refused any connection of its own by the policy", async () => {
    const open = await openTestPage();
    const { page, problems } = open;
    await page.getByRole("heading", { level: 1 }).waitFor();
    // Even the page's own origin: commands never travel over a connection.
    const outcome = await page.evaluate(() =>
      fetch("/index.html").then(
        () => "answered",
        () => "refused",
      ),
    );
    expect(outcome).toBe("refused");
    const refused = () => problems.some((p) => p.startsWith("policy violation: connect-src"));
    await expect.poll(refused).toBe(true);
    // Expected here; anything else still fails the test.
    const rest = problems.filter((p) => !/connect-src|Refused to connect|Failed to fetch/.test(p));
    problems.splice(0, problems.length, ...rest);
  });

  it.each([
    ["dark", "dark"],
    ["light", "light"],
  ] as const)("follows the system's %s scheme under the system theme", async (scheme, theme) => {
    const open = await openTestPage({ colorScheme: scheme });
    await open.page.getByRole("heading", { level: 1 }).waitFor();
    expect(await open.page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
  });

  it("answers an unknown path with the entry page, which starts on the home view", async () => {
    const open = await openTestPage();
    await open.page.goto(new URL("/una/ruta/que/no/existe", open.page.url()).href);
    await expect
      .poll(() => open!.page.getByRole("heading", { level: 1 }).textContent())
      .toBe("Tu espacio Halvoren");
  });
});
