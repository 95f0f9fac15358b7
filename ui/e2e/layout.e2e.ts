// What must hold at every window width, from the window's own size down to a phone-like one:
// every control keeps a name for assistive technology, and no view is wider than the window.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot } from "./support/catalog";
import { FakeHost } from "./support/fake-host";

const openTestPage = pagePerTest();

interface AXNode {
  ignored: boolean;
  role?: { value: string };
  name?: { value: string };
  backendDOMNodeId?: number;
}

// Buttons and links without an accessible name, as the browser's accessibility tree has them,
// each described by its classes and its text, shown or not.
async function namelessControls(page: Page): Promise<string[]> {
  const session = await page.context().newCDPSession(page);
  try {
    const { nodes } = (await session.send("Accessibility.getFullAXTree")) as { nodes: AXNode[] };
    const nameless = nodes.filter(
      (node) =>
        !node.ignored &&
        (node.role?.value === "button" || node.role?.value === "link") &&
        !node.name?.value?.trim(),
    );
    const described: string[] = [];
    for (const node of nameless) {
      const { object } = (await session.send("DOM.resolveNode", {
        backendNodeId: node.backendDOMNodeId,
      })) as { object: { objectId: string } };
      const { result } = (await session.send("Runtime.callFunctionOn", {
        objectId: object.objectId,
        functionDeclaration: `function () {
          return this.localName + "." + this.className + ' "' + this.textContent.trim() + '"';
        }`,
        returnByValue: true,
      })) as { result: { value: string } };
      described.push(result.value);
    }
    return described;
  } finally {
    await session.detach();
  }
}

function overflow(page: Page): Promise<number> {
  return page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
}

describe.each([1320, 930, 800, 520])("at %i px", (width) => {
  it("names every control and fits the window in every catalog view", async () => {
    const open = await openTestPage({
      width,
      height: 870,
      beforePage: async (page) => {
        await FakeHost.install(page, trustedSnapshot());
      },
    });
    const { page } = open;
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
    const nav = page.getByRole("navigation", { name: "Navegación principal" }).getByRole("button");
    const found: Record<string, { nameless: string[]; overflow: number }> = {};
    for (const [view, place] of [["home", 0], ["apps", 1], ["updates", 2]] as const) {
      await nav.nth(place).click();
      await page.locator("main").getByRole("heading", { level: 1 }).waitFor();
      found[view] = { nameless: await namelessControls(page), overflow: await overflow(page) };
    }
    await nav.nth(1).click();
    await page.getByRole("button", { name: "Información de Telar" }).click();
    await page.getByRole("dialog").waitFor();
    found.detail = { nameless: await namelessControls(page), overflow: await overflow(page) };

    const none = { nameless: [], overflow: 0 };
    expect(found).toEqual({ home: none, apps: none, updates: none, detail: none });
  });
});
