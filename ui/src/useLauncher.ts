import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "./commands";
import { errorMessage } from "./helpers";
import { inHost, listenHost } from "./host";
import type { InstallationProgress, Settings, Snapshot } from "./types";

export type Notify = (message: string, error?: boolean) => void;
export type Tasks = Record<string, InstallationProgress>;

export interface Launcher {
  snapshot: Snapshot | null;
  failure: string;
  refreshing: boolean;
  tasks: Tasks;
  load: () => Promise<Snapshot>;
  refresh: (silent?: boolean) => Promise<void>;
  settings: (patch: Partial<Settings>) => Promise<void>;
  install: (appId: string) => Promise<void>;
  open: (appId: string) => Promise<void>;
  openLink: (url: string) => Promise<void>;
}

export const CATALOG_REFRESHED = "Catálogo e instalaciones actualizados.";
export const APP_INSTALLED = "Aplicación instalada y lista para abrir.";
export const PREPARING_INSTALL = "Preparando la instalación…";

// The page's one holder of the launcher's state. `notify` must keep its identity for the life
// of the page, so the start-up effect runs once.
export function useLauncher(notify: Notify): Launcher {
  const [snapshot, setSnapshotState] = useState<Snapshot | null>(null);
  const [failure, setFailure] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const [tasks, setTasks] = useState<Tasks>({});
  // Asynchronous steps read the newest snapshot here, not from a stale render.
  const mirror = useRef<Snapshot | null>(null);

  const setSnapshot = useCallback((next: Snapshot) => {
    mirror.current = next;
    setSnapshotState(next);
  }, []);

  const setTask = useCallback((task: InstallationProgress) => {
    setTasks((current) => ({ ...current, [task.appId]: task }));
  }, []);

  const load = useCallback(async () => {
    const next = await callCommand<Snapshot>("get_snapshot");
    setSnapshot(next);
    return next;
  }, [setSnapshot]);

  // Refreshes may overlap (the one at start and the one after a channel change): the flag stays
  // set until the last one ends, and only the newest one's outcome is kept, whatever the order
  // of the answers.
  const runningRefreshes = useRef(0);
  const newestRefresh = useRef(0);

  const refresh = useCallback(
    async (silent = false) => {
      const mine = ++newestRefresh.current;
      runningRefreshes.current += 1;
      setRefreshing(true);
      try {
        const next = await callCommand<Snapshot>("refresh_catalog");
        if (mine === newestRefresh.current) {
          setSnapshot(next);
          setFailure("");
        }
        if (!silent) {
          notify(CATALOG_REFRESHED);
        }
      } catch (error) {
        const text = errorMessage(error);
        if (mine === newestRefresh.current) {
          setFailure(text);
        }
        if (!silent) {
          notify(text, true);
        }
      } finally {
        runningRefreshes.current -= 1;
        if (runningRefreshes.current === 0) {
          setRefreshing(false);
        }
      }
    },
    [notify, setSnapshot],
  );

  const settings = useCallback(
    async (patch: Partial<Settings>) => {
      const base = mirror.current ?? (await callCommand<Snapshot>("get_snapshot"));
      const saved = await callCommand<Settings>("save_settings", { ...base.settings, ...patch });
      setSnapshot({ ...(mirror.current ?? base), settings: saved });
      if (patch.channel !== undefined && patch.channel !== base.settings.channel) {
        void refresh(true);
      }
    },
    [refresh, setSnapshot],
  );

  const install = useCallback(
    async (appId: string) => {
      setTask({
        appId,
        phase: "downloading",
        received: 0,
        total: 0,
        message: PREPARING_INSTALL,
        cancellable: true,
      });
      try {
        await callCommand("install_app", { appId });
        await load();
        notify(APP_INSTALLED);
      } catch (error) {
        const text = errorMessage(error);
        setTask({ appId, phase: "error", received: 0, total: 0, message: text, cancellable: false });
        notify(text, true);
      }
    },
    [load, notify, setTask],
  );

  const open = useCallback(
    async (appId: string) => {
      try {
        await callCommand("open_app", { appId });
      } catch (error) {
        notify(errorMessage(error), true);
        // The installation may have moved or gone: show what is there now.
        await load().catch(() => undefined);
      }
    },
    [load, notify],
  );

  const openLink = useCallback(
    async (url: string) => {
      try {
        await callCommand("open_link", { url });
      } catch (error) {
        notify(errorMessage(error), true);
      }
    },
    [notify],
  );

  useEffect(() => {
    let shown = true;
    callCommand<Snapshot>("get_snapshot").then(
      (first) => {
        if (!shown) {
          return;
        }
        setSnapshot(first);
        if (first.settings.checkOnStartup && first.releaseSigningConfigured) {
          void refresh(true);
        }
      },
      (error: unknown) => {
        if (shown) {
          setFailure(errorMessage(error));
        }
      },
    );

    const registrations = inHost
      ? [
          listenHost("installation-progress", (payload) => {
            if (shown) {
              setTask(payload as InstallationProgress);
            }
          }),
          listenHost("close-blocked", (payload) => {
            if (shown) {
              notify(String(payload), true);
            }
          }),
        ]
      : [];
    return () => {
      shown = false;
      for (const registration of registrations) {
        registration.then((remove) => remove()).catch(() => undefined);
      }
    };
  }, [notify, refresh, setSnapshot, setTask]);

  return { snapshot, failure, refreshing, tasks, load, refresh, settings, install, open, openLink };
}
