import { describe, expect, it } from "vitest";
import { app, release, withApps } from "../testing/fixtures";
import { deriveLists, orderApps, type Filters } from "./derive";

const all: Filters = { searchText: "", selectedCategory: "Todas", listFilter: "all" };
const ids = (apps: { id: string }[]) => apps.map((entry) => entry.id);

describe("orderApps", () => {
  it("keeps catalog order and moves the listed ids to the end in list order", () => {
    const apps = ["d", "a", "x", "b", "y", "c"].map((id) => app(id));
    expect(ids(orderApps(apps, ["c", "a", "b", "zz"]))).toEqual(["d", "x", "y", "c", "a", "b"]);
  });
});

describe("deriveLists", () => {
  const apps = [
    app("arbol", { name: "ÁRBOL", category: "Organización", releases: [release("1.0.0")] }),
    app("nube", { description: "Sube  tus archivos", category: "Archivos" }),
    app("tinta", { category: "Organización", releases: [release("2.0.0")] }),
    app("pronto", { status: "coming_soon", category: "Archivos", releases: [release("0.1.0")] }),
  ];
  const snapshot = withApps(apps, { installations: [{ appId: "tinta", version: "1.0.0" }] });

  it("derives categories, installed apps, updates and active tasks", () => {
    const lists = deriveLists(snapshot, {
      arbol: { appId: "arbol", phase: "verifying", received: 1, total: 2, message: "", cancellable: true },
      nube: { appId: "nube", phase: "error", received: 0, total: 0, message: "x", cancellable: false },
    }, all);
    expect(lists.categories).toEqual(["Todas", "Organización", "Archivos"]);
    expect(ids(lists.installedApps)).toEqual(["tinta"]);
    expect(ids(lists.appsWithUpdates)).toEqual(["tinta"]);
    expect(lists.activeTasks.map((task) => task.appId)).toEqual(["arbol"]);
  });

  it.each([
    ["Spanish case folding", { searchText: "árbol" }, ["arbol"]],
    ["inside words", { searchText: "int" }, ["tinta"]],
    ["two spaces match only two spaces", { searchText: "  " }, ["nube"]],
    ["no trimming", { searchText: " nube " }, []],
    ["category", { selectedCategory: "Archivos" }, ["nube", "pronto"]],
    ["installed", { listFilter: "installed" as const }, ["tinta"]],
    ["desktop: published with a fitting release", { listFilter: "desktop" as const }, ["arbol", "tinta"]],
    ["all three together", { searchText: "lema", selectedCategory: "Organización", listFilter: "installed" as const }, ["tinta"]],
  ])("filters by %s", (_, filters, expected) => {
    expect(ids(deriveLists(snapshot, {}, { ...all, ...filters }).visibleApps)).toEqual(expected);
  });

  it("is empty without a snapshot", () => {
    expect(deriveLists(null, {}, all)).toMatchObject({ orderedApps: [], visibleApps: [], categories: ["Todas"] });
  });
});
