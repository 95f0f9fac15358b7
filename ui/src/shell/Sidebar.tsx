import {
  ArrowDownToLine,
  ArrowUpRight,
  CircleHelp,
  Grid2x2,
  House,
  Settings2,
  Sparkles,
  UserRound,
  type LucideIcon,
} from "lucide-react";
import { SITE_ORIGIN } from "../product";
import type { ViewId } from "./context";

export const NAV_ITEMS: { id: ViewId; label: string; icon: LucideIcon }[] = [
  { id: "home", label: "Inicio", icon: House },
  { id: "apps", label: "Aplicaciones", icon: Grid2x2 },
  { id: "updates", label: "Actualizaciones", icon: ArrowDownToLine },
  { id: "account", label: "Mi cuenta", icon: UserRound },
  { id: "settings", label: "Configuración", icon: Settings2 },
];

export function Sidebar({
  view,
  navigate,
  updateCount,
  signedIn,
  online,
  version,
  openLink,
}: {
  view: ViewId;
  navigate: (view: ViewId) => void;
  updateCount: number;
  signedIn: boolean;
  online: boolean;
  version: string;
  openLink: (url: string) => void;
}) {
  return (
    <aside className="sidebar">
      <button
        type="button"
        className="brand"
        aria-label="Halvoren Launcher, inicio"
        onClick={() => navigate("home")}
      >
        <img src="/brand/mark.svg" alt="" />
        <span>
          halvoren <small>LAUNCHER</small>
        </span>
      </button>
      <p className="nav-label">TU ESPACIO</p>
      <nav aria-label="Navegación principal">
        {NAV_ITEMS.map(({ id, label, icon: Icon }) => (
          <button
            type="button"
            key={id}
            className={id === view ? "nav-item selected" : "nav-item"}
            aria-current={id === view ? "page" : undefined}
            aria-label={id === "updates" && updateCount > 0 ? `${label} ${updateCount}` : label}
            onClick={() => navigate(id)}
          >
            <Icon size={19} />
            <span>{label}</span>
            {id === "updates" && updateCount > 0 && <> <b>{updateCount}</b></>}
          </button>
        ))}
      </nav>
      <div className="sidebar-bottom">
        <div className="suite-note">
          <span className="suite-note-icon">
            <Sparkles size={19} />
          </span>
          <h3>
            Más posibilidades.
            <br />
            Mismo ecosistema.
          </h3>
          <p>Tu cuenta gratuita te abre las puertas a toda la Suite.</p>
          {signedIn ? (
            <button type="button" onClick={() => openLink(`${SITE_ORIGIN}/dashboard/plan`)}>
              Explorar mi plan
              <ArrowUpRight size={15} />
            </button>
          ) : (
            <button type="button" onClick={() => openLink(`${SITE_ORIGIN}/registro`)}>
              Crear cuenta gratis
              <ArrowUpRight size={15} />
            </button>
          )}
        </div>
        <button type="button" className="help-link" onClick={() => openLink(`${SITE_ORIGIN}/contacto`)}>
          <CircleHelp size={17} />
          <span>¿Necesitas una mano?</span>
          <ArrowUpRight size={15} />
        </button>
        <div className="sidebar-version">
          <span className={online ? "dot" : "dot offline"} />
          <span>{online ? "Conectado" : "Sin conexión"}</span>
          <span>v{version}</span>
        </div>
      </div>
    </aside>
  );
}
