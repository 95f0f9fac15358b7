import {
  ArrowRight,
  ArrowUpRight,
  ChevronRight,
  Cloud,
  HardDrive,
  LayoutGrid,
  RefreshCw,
  ShieldCheck,
} from "lucide-react";
import { AppIcon } from "../components/AppIcon";
import { FEATURED_APP_IDS, HERO_APP_IDS, SITE_ORIGIN } from "../product";
import type { ShellView } from "../shell/context";

export function HomeView(props: ShellView) {
  const { orderedApps, installedApps, appsWithUpdates, activeTasks, navigate, setListFilter } = props;
  const { launcher, signedInUser, renderAppCard } = props;
  const busy = new Set(activeTasks.map((task) => task.appId));
  const showInstalled = () => {
    navigate("apps");
    setListFilter("installed");
  };

  return (
    <>
      <section className="hero">
        <div className="hero-copy">
          <span className="hero-label">
            <span aria-hidden="true" />
            TODO HALVOREN, CONTIGO
          </span>
          <h2>
            Grandes ideas.
            <br />
            <span>Un solo lugar.</span>
          </h2>
          <p>
            Tu negocio, tu equipo y tus herramientas.
            <br />
            Descubre una Suite que crece contigo.
          </p>
          <button type="button" className="button hero-button" onClick={() => navigate("apps")}>
            Explorar aplicaciones
            <ArrowRight size={18} />
          </button>
          <p className="hero-footnote">
            <ShieldCheck size={14} />
            La Suite incluida con tu registro gratuito
          </p>
        </div>
        <div className="hero-art" aria-hidden="true">
          <span className="orbit orbit-one" />
          <span className="orbit orbit-two" />
          <span className="orbit orbit-three" />
          <div className="hero-core">
            <img src="/brand/mark.svg" alt="" />
          </div>
          {HERO_APP_IDS.map((id, place) => {
            const app = orderedApps.find((entry) => entry.id === id);
            return app ? (
              <span key={id} className={`orbit-app orbit-app-${place}`}>
                <AppIcon app={app} />
              </span>
            ) : null;
          })}
          <span className="hero-art-label">CONNECTED BY HALVOREN</span>
        </div>
      </section>

      <div className="stats-row">
        <button type="button" className="stat-card" onClick={() => navigate("apps")}>
          <span className="stat-icon blue">
            <LayoutGrid size={21} />
          </span>
          <span>
            <strong>{orderedApps.length}</strong>
            <span>Aplicaciones en tu ecosistema</span>
          </span>
          <ChevronRight size={17} />
        </button>
        <button type="button" className="stat-card" onClick={showInstalled}>
          <span className="stat-icon green">
            <HardDrive size={21} />
          </span>
          <span>
            <strong>{installedApps.length}</strong>
            <span>Instaladas en este equipo</span>
          </span>
          <ChevronRight size={17} />
        </button>
        <button type="button" className="stat-card" onClick={() => navigate("updates")}>
          <span className="stat-icon purple">
            <RefreshCw size={21} />
          </span>
          <span>
            <strong>{appsWithUpdates.length}</strong>
            <span>Actualizaciones disponibles</span>
          </span>
          <ChevronRight size={17} />
        </button>
      </div>

      {installedApps.length > 0 && (
        <section className="home-section">
          <div className="section-heading">
            <div>
              <span className="eyebrow">A UN CLIC</span>
              <h2>Tu escritorio, en marcha.</h2>
            </div>
            <button type="button" className="text-button" onClick={showInstalled}>
              Ver instaladas
              <ArrowRight size={15} />
            </button>
          </div>
          <div className="quick-apps">
            {installedApps.map((app) => (
              <button
                type="button"
                key={app.id}
                disabled={busy.has(app.id)}
                onClick={() => void launcher.open(app.id)}
              >
                <AppIcon app={app} />
                <span>
                  <strong>{app.name}</strong>
                  <span>Abrir aplicación</span>
                </span>
                <ArrowUpRight size={17} />
              </button>
            ))}
          </div>
        </section>
      )}

      <section className="home-section">
        <div className="section-heading">
          <div>
            <span className="eyebrow">ENCUENTRA TU PRÓXIMA HERRAMIENTA</span>
            <h2>Todo empieza con una buena conexión.</h2>
          </div>
          <button type="button" className="text-button" onClick={() => navigate("apps")}>
            Ver toda la Suite
            <ArrowRight size={15} />
          </button>
        </div>
        <div className="app-grid">
          {orderedApps.filter((app) => FEATURED_APP_IDS.includes(app.id)).map(renderAppCard)}
        </div>
      </section>

      <section className="bottom-banner">
        <span className="stat-icon blue">
          <Cloud size={24} />
        </span>
        <div>
          <h2>Empieza hoy. Continúa donde quieras.</h2>
          <p>Abre las aplicaciones web mientras llegan sus versiones de escritorio.</p>
        </div>
        {signedInUser ? (
          <button
            type="button"
            className="button"
            onClick={() => void launcher.openLink(`${SITE_ORIGIN}/dashboard/apps`)}
          >
            Abrir Ostrana
            <ArrowUpRight size={15} />
          </button>
        ) : (
          <button
            type="button"
            className="button"
            onClick={() => void launcher.openLink(`${SITE_ORIGIN}/registro`)}
          >
            Crear mi cuenta gratis
            <ArrowUpRight size={15} />
          </button>
        )}
      </section>
    </>
  );
}
