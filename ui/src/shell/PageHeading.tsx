import { Monitor, RefreshCw, ShieldCheck, WifiOff } from "lucide-react";
import { inHost } from "../host";
import type { Snapshot } from "../types";
import type { ViewId } from "./context";

export const PAGE_TITLES: Record<ViewId, { title: string; subtitle: string }> = {
  home: { title: "Tu espacio Halvoren", subtitle: "Todo lo que necesitas, a un clic." },
  apps: { title: "Explora tu Suite", subtitle: "Herramientas que trabajan mejor juntas." },
  updates: {
    title: "Siempre un paso adelante",
    subtitle: "Las últimas versiones, sin complicaciones.",
  },
  account: { title: "Mi cuenta", subtitle: "Una identidad para todo tu ecosistema." },
  settings: { title: "Hazlo tuyo", subtitle: "Pequeños ajustes. Una experiencia más tuya." },
};

const CATALOG_VIEWS: readonly ViewId[] = ["home", "apps", "updates"];

export function PageHeading({
  view,
  snapshot,
  refreshing,
  onRefresh,
}: {
  view: ViewId;
  snapshot: Snapshot;
  refreshing: boolean;
  onRefresh: () => void;
}) {
  const { title, subtitle } = PAGE_TITLES[view];
  const signed = snapshot.releaseSigningConfigured;
  return (
    <div className="page-heading">
      <div>
        <span className="eyebrow">HALVOREN LAUNCHER</span>
        <h1>{title}</h1>
        <p>{subtitle}</p>
      </div>
      {CATALOG_VIEWS.includes(view) && (
        <button
          type="button"
          className="button subtle"
          disabled={refreshing || !inHost || !signed}
          title={
            signed
              ? "Actualizar catálogo e instalaciones"
              : "El catálogo remoto se habilitará al configurar su firma oficial."
          }
          onClick={onRefresh}
        >
          <RefreshCw size={15} className={refreshing ? "spin" : undefined} />
          <span>Buscar novedades</span>
        </button>
      )}
    </div>
  );
}

export function Notices({
  online,
  failure,
  snapshot,
}: {
  online: boolean;
  failure: string;
  snapshot: Snapshot;
}) {
  return (
    <>
      {!inHost && (
        <p className="preview-notice">
          <Monitor size={18} />
          Vista en navegador · Las instalaciones y la sesión segura están disponibles en la
          aplicación de escritorio.
        </p>
      )}
      {!online && (
        <p className="notice">
          <WifiOff size={18} />
          Estás sin conexión. Puedes seguir abriendo tus aplicaciones instaladas.
        </p>
      )}
      {failure !== "" && (
        <p className="notice error" role="alert">
          {`${failure} Tus aplicaciones instaladas siguen disponibles.`}
        </p>
      )}
      {snapshot.catalogExpired && (
        <p className="notice">
          <ShieldCheck size={18} />
          El catálogo guardado ha caducado. Busca novedades con conexión para habilitar nuevas
          instalaciones. Puedes seguir abriendo tus aplicaciones instaladas.
        </p>
      )}
    </>
  );
}
