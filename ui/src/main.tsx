import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { errorMessage, host, payloadOf } from "./host";
import "./main.css";

type Load =
  | { state: "loading" }
  | { state: "ready"; appCount: number }
  | { state: "failed"; message: string };

function catalogAppCount(snapshot: unknown): number {
  const catalog = (snapshot as { catalog?: { apps?: unknown } } | null)?.catalog;
  return Array.isArray(catalog?.apps) ? catalog.apps.length : 0;
}

function Launcher() {
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [closeBlocked, setCloseBlocked] = useState<string>("");

  useEffect(() => {
    if (!host) {
      return;
    }
    let active = true;
    host.invoke("get_snapshot", {}).then(
      (snapshot) => active && setLoad({ state: "ready", appCount: catalogAppCount(snapshot) }),
      (error: unknown) => active && setLoad({ state: "failed", message: errorMessage(error) }),
    );
    const registration = host.listen("close-blocked", (event) => {
      const text = payloadOf(event);
      setCloseBlocked(typeof text === "string" ? text : "");
    });
    return () => {
      active = false;
      registration.then((id) => host?.unlisten("close-blocked", id)).catch(() => undefined);
    };
  }, []);

  return (
    <main className="launcher">
      <header className="launcher-header">
        <img src="/brand/mark.svg" alt="" width={40} height={40} />
        <h1>{__PRODUCT_NAME__}</h1>
      </header>
      {!host && <p className="launcher-status">Vista previa en el navegador.</p>}
      {host && load.state === "loading" && <p className="launcher-status">Cargando…</p>}
      {load.state === "ready" && (
        <p className="launcher-status" data-testid="catalog-count" data-count={load.appCount}>
          {load.appCount === 1
            ? "1 aplicación en el catálogo"
            : `${load.appCount} aplicaciones en el catálogo`}
        </p>
      )}
      {load.state === "failed" && (
        <p className="launcher-error" data-testid="load-error" role="alert">
          {load.message}
        </p>
      )}
      {closeBlocked && (
        <p className="launcher-alert" data-testid="close-blocked" role="alert">
          {closeBlocked}
        </p>
      )}
      <footer className="launcher-footer">Versión {__PRODUCT_VERSION__}</footer>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Launcher />
  </StrictMode>,
);
