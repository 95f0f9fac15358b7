import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "./helpers";
import { host, inHost, type LauncherUpdate, type UpdateEvent } from "./host";
import type { Snapshot } from "./types";
import type { Notify } from "./useLauncher";

export const CHECK_TIMEOUT_MS = 25_000;
export const CHANNEL_HEADER = "X-Halvoren-Channel";

export const CHECKING = "Buscando una actualización del Launcher…";
export const UP_TO_DATE = "Tu Launcher está al día.";
export const DOWNLOADING = "Descargando la actualización firmada…";
export const VERIFYING = "Verificando firma e instalando la actualización…";
export const INSTALLED =
  "Actualización instalada. Cierra y vuelve a abrir el Launcher si el sistema no lo reinicia.";
export const updateAvailable = (version: string) => `Halvoren Launcher ${version} está disponible.`;
export const newVersionNotice = (version: string) => `Nueva versión del Launcher: ${version}.`;

export interface Updater {
  update: LauncherUpdate | null;
  checking: boolean;
  installing: boolean;
  // Empty: the views show their own default line.
  message: string;
  // Download percentage; null while the package size is unknown.
  progress: number | null;
  checkNow: (silent?: boolean) => Promise<void>;
  install: () => Promise<void>;
  available: boolean;
}

// Lets the shell drop an offer the page no longer holds.
function release(held: LauncherUpdate | null | undefined) {
  if (held && host) {
    host.updater.close(held.rid).catch(() => undefined);
  }
}

// The launcher's own update, driven through the shell's self-update facility. Called once by
// the root view; `notify` is its notification function.
export function useUpdater(snapshot: Snapshot | null, notify: Notify): Updater {
  const [update, setUpdate] = useState<LauncherUpdate | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [message, setMessage] = useState("");
  const [progress, setProgress] = useState<number | null>(null);
  // The offer the shell holds for us; it must be closed, so it never lives only in a render.
  const handle = useRef<LauncherUpdate | null>(null);
  const checkedAtStart = useRef(false);
  // Two calls in the same tick see the same render, so the busy flag lives outside it too.
  const busy = useRef(false);
  const live = useRef(true);

  const channel = snapshot?.settings.channel === "beta" ? "beta" : "stable";
  const available = Boolean(snapshot?.selfUpdateConfigured) && inHost;
  const checkOnStartup = snapshot?.settings.checkOnStartup === true;

  const checkNow = useCallback(
    async (silent = false) => {
      // A second check at once would leave the first one's offer unclosed.
      if (!available || !host || busy.current) {
        return;
      }
      busy.current = true;
      setChecking(true);
      setMessage(CHECKING);
      release(handle.current);
      handle.current = null;
      setUpdate(null);
      try {
        const found = await host.updater.check({
          timeout: CHECK_TIMEOUT_MS,
          headers: { [CHANNEL_HEADER]: channel },
        });
        if (!live.current) {
          release(found);
          return;
        }
        handle.current = found ?? null;
        setUpdate(found ?? null);
        if (found) {
          setMessage(updateAvailable(found.version));
          if (!silent) {
            notify(newVersionNotice(found.version));
          }
        } else {
          setMessage(UP_TO_DATE);
        }
      } catch (error) {
        if (!live.current) {
          return;
        }
        const text = errorMessage(error);
        setMessage(text);
        if (!silent) {
          notify(text, true);
        }
      } finally {
        busy.current = false;
        setChecking(false);
      }
    },
    [available, channel, notify],
  );

  const install = useCallback(async () => {
    const held = handle.current;
    if (!held || !host || busy.current) {
      return;
    }
    busy.current = true;
    setInstalling(true);
    setMessage(DOWNLOADING);
    setProgress(0);
    let received = 0;
    let expected = 0;
    const onEvent = (event: UpdateEvent) => {
      switch (event.event) {
        case "Started":
          expected = event.data?.contentLength ?? 0;
          break;
        case "Progress":
          received += event.data?.chunkLength ?? 0;
          setProgress(expected !== 0 ? Math.round((received / expected) * 100) : null);
          break;
        case "Finished":
          setMessage(VERIFYING);
          break;
      }
    };
    try {
      await host.updater.downloadAndInstall(held.rid, onEvent);
      setMessage(INSTALLED);
      setUpdate(null);
      // Installed: nothing is left to offer, so the shell may forget it now.
      if (handle.current === held) {
        release(held);
        handle.current = null;
      }
    } catch (error) {
      const text = errorMessage(error);
      setMessage(text);
      notify(text, true);
    } finally {
      busy.current = false;
      setInstalling(false);
    }
  }, [notify]);

  // Once per run, as soon as the host can check and the user wants checks at start.
  useEffect(() => {
    if (available && checkOnStartup && !checkedAtStart.current) {
      checkedAtStart.current = true;
      void checkNow(true);
    }
  }, [available, checkOnStartup, checkNow]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      release(handle.current);
      handle.current = null;
    };
  }, []);

  return { update, checking, installing, message, progress, checkNow, install, available };
}
