import { hasUpdate, latestRelease } from "../helpers";
import { LAST_APP_IDS } from "../product";
import type { Application, InstallationProgress, Snapshot } from "../types";
import type { Tasks } from "../useLauncher";

export type ListFilter = "all" | "installed" | "desktop";
export const ALL_CATEGORIES = "Todas";
export const ACTIVE_PHASES: readonly string[] = ["downloading", "verifying", "installing"];

export const isActive = (task: InstallationProgress | undefined): boolean =>
  task !== undefined && ACTIVE_PHASES.includes(task.phase);

// Catalog order, with the listed ids moved to the end in list order.
export function orderApps(apps: readonly Application[], lastIds: readonly string[] = LAST_APP_IDS) {
  return apps
    .map((app, index) => ({ app, index, place: lastIds.indexOf(app.id) }))
    .sort((a, b) => a.place - b.place || a.index - b.index)
    .map((entry) => entry.app);
}

export interface Filters {
  searchText: string;
  selectedCategory: string;
  listFilter: ListFilter;
}

export interface AppLists {
  orderedApps: Application[];
  appsWithUpdates: Application[];
  installedApps: Application[];
  activeTasks: InstallationProgress[];
  categories: string[];
  visibleApps: Application[];
}

const searchable = (app: Application) =>
  [app.name, app.description, app.tagline].join(" ").toLocaleLowerCase("es");

export function deriveLists(snapshot: Snapshot | null, tasks: Tasks, filters: Filters): AppLists {
  const activeTasks = Object.values(tasks).filter((task) => isActive(task));
  if (!snapshot) {
    return {
      orderedApps: [],
      appsWithUpdates: [],
      installedApps: [],
      activeTasks,
      categories: [ALL_CATEGORIES],
      visibleApps: [],
    };
  }
  const orderedApps = orderApps(snapshot.catalog.apps);
  const installedIds = new Set(snapshot.installations.map((entry) => entry.appId));
  const installedApps = orderedApps.filter((app) => installedIds.has(app.id));
  const categories = [ALL_CATEGORIES, ...new Set(orderedApps.map((app) => app.category))];
  const query = filters.searchText.toLocaleLowerCase("es");
  const visibleApps = orderedApps.filter(
    (app) =>
      (filters.selectedCategory === ALL_CATEGORIES || app.category === filters.selectedCategory) &&
      (query === "" || searchable(app).includes(query)) &&
      (filters.listFilter === "all" ||
        (filters.listFilter === "installed" && installedIds.has(app.id)) ||
        (filters.listFilter === "desktop" &&
          app.status === "published" &&
          latestRelease(app, snapshot) !== undefined)),
  );
  return {
    orderedApps,
    appsWithUpdates: orderedApps.filter((app) => hasUpdate(app, snapshot)),
    installedApps,
    activeTasks,
    categories,
    visibleApps,
  };
}
