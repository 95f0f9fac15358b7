// Pictures of the page for review, saved in the artifacts folder (HALVOREN_PAGE_ARTIFACTS).
import { join } from "node:path";
import type { Page } from "playwright-core";
import { inject } from "vitest";

// Fonts and pictures loaded and two frames painted, so a picture shows the finished view.
export async function settle(page: Page): Promise<void> {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const pending = Array.from(document.images).filter((image) => !image.complete);
    await Promise.all(pending.map((image) => image.decode().catch(() => null)));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
}

export async function shoot(page: Page, name: string): Promise<void> {
  await settle(page);
  await page.screenshot({
    path: join(inject("artifactsDir"), `${name}.png`),
    animations: "disabled",
    caret: "hide",
  });
}
