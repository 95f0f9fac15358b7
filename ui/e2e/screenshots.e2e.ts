// Pictures of the catalog views and the detail dialog in both themes at the window's width, a
// narrow window and a phone-like width, saved for review (HALVOREN_PAGE_ARTIFACTS). Each
// picture's page must also load without an error or a policy violation.
import type { Page } from "playwright-core";
import { describe, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot } from "./support/catalog";
import { FakeHost } from "./support/fake-host";
import { shoot } from "./support/pictures";

const WIDTHS = [1320, 930, 520];
const HEIGHT = 870;

const openTestPage = pagePerTest();

// By place: narrow layouts show the sidebar entries as icons only.
const NAV_PLACES = { Aplicaciones: 1, Actualizaciones: 2 };

function navigate(page: Page, label: keyof typeof NAV_PLACES): Promise<void> {
  return page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button")
    .nth(NAV_PLACES[label])
    .click();
}

describe.each(["dark", "light"] as const)("pictures in the %s theme", (theme) => {
  it.each(WIDTHS)("at %i px", async (width) => {
    const open = await openTestPage({
      width,
      height: HEIGHT,
      colorScheme: theme,
      beforePage: async (page) => {
        await FakeHost.install(page, trustedSnapshot({ theme }));
      },
    });
    const { page } = open;
    const suffix = `${theme}-${width}`;
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
    await shoot(page, `home-${suffix}`);

    await navigate(page, "Aplicaciones");
    await page.getByRole("heading", { level: 1, name: "Explora tu Suite" }).waitFor();
    await shoot(page, `apps-${suffix}`);

    await navigate(page, "Actualizaciones");
    await page.getByRole("heading", { level: 1, name: "Siempre un paso adelante" }).waitFor();
    await shoot(page, `updates-${suffix}`);

    await navigate(page, "Aplicaciones");
    await page.getByRole("button", { name: "Información de Telar" }).click();
    await page.getByRole("dialog", { name: "Telar" }).waitFor();
    await shoot(page, `detail-${suffix}`);
  });
});
