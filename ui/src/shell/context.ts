import type { ReactNode } from "react";
import type { Application, Snapshot } from "../types";
import type { Launcher, Notify } from "../useLauncher";
import type { AppLists, ListFilter } from "./derive";

export type ViewId = "home" | "apps" | "updates" | "account" | "settings";

// What the catalog views read and call of the shell.
export interface ShellView extends AppLists {
  snapshot: Snapshot;
  launcher: Launcher;
  notify: Notify;
  searchText: string;
  setSearchText: (text: string) => void;
  selectedCategory: string;
  setSelectedCategory: (category: string) => void;
  listFilter: ListFilter;
  setListFilter: (filter: ListFilter) => void;
  navigate: (view: ViewId) => void;
  renderAppCard: (app: Application) => ReactNode;
  updateAll: () => Promise<void>;
  updatingAll: boolean;
  signedInUser: { name?: string } | null;
  updaterMessage: string;
}
