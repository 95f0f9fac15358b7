import {
  Check,
  ExternalLink,
  Globe,
  Laptop,
  Moon,
  RefreshCw,
  ShieldCheck,
  Sun,
  WifiOff,
  type LucideIcon,
} from "lucide-react";
import type { ReactNode } from "react";
import { Spinner } from "../components/Spinner";
import { errorMessage } from "../helpers";
import { PRODUCT } from "../product";
import type { Settings, Snapshot, Theme } from "../types";
import type { Notify } from "../useLauncher";
import type { Updater } from "../useUpdater";

export const PREFERENCE_SAVED = "Preferencia guardada.";
export const SIGNED_UPDATES = "Actualizaciones oficiales con firma";
// The desktop shell that carries the page and runs its self-update facility.
export const DESKTOP_SHELL = "mediante el shell GTK";
export const UPDATES_NOT_CONFIGURED =
  "Las actualizaciones se habilitarán en la edición de distribución con su clave pública oficial.";
export const BUILTIN_CATALOG_ROW = "Directorio incluido · instaladores pendientes de publicación";
// The root of the maker's site: the catalog's origin.
export const MAKER_SITE = `${new URL(PRODUCT.catalogBase).origin}/`;

export const THEME_OPTIONS: readonly { value: Theme; label: string; icon: LucideIcon }[] = [
  { value: "light", label: "Claro", icon: Sun },
  { value: "dark", label: "Oscuro", icon: Moon },
  { value: "system", label: "Sistema", icon: Laptop },
];

export interface SettingsViewProps {
  snapshot: Snapshot;
  // Saves a patch of the settings; resolves once saved.
  onChange: (patch: Partial<Settings>) => Promise<void>;
  updater: Updater;
  openLink: (url: string) => unknown;
  notify: Notify;
}

export function catalogRow(snapshot: Snapshot): string {
  if (!snapshot.catalogTrusted) {
    return BUILTIN_CATALOG_ROW;
  }
  const row = `Revisión ${snapshot.catalog.revision} · firma verificada`;
  return snapshot.catalogExpired ? `${row} · caducado` : row;
}

function Preference({ title, text, children }: { title: string; text: string; children: ReactNode }) {
  return (
    <div className="preference-row">
      <div>
        <strong>{title}</strong>
        <p>{text}</p>
      </div>
      {children}
    </div>
  );
}

// Shows the saved value only: it flips when the new settings arrive, never ahead of them.
function Switch({ checked, label, onToggle }: { checked: boolean; label: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onToggle}
    >
      <span />
    </button>
  );
}

export function SettingsView({ snapshot, onChange, updater, openLink, notify }: SettingsViewProps) {
  const { settings } = snapshot;
  const channelLocked = updater.checking || updater.installing;

  const change = (patch: Partial<Settings>) => {
    onChange(patch).then(
      () => notify(PREFERENCE_SAVED),
      (error: unknown) => notify(errorMessage(error), true),
    );
  };

  // The bar stays inside its track; the reported value is the updater's own, past 100 included.
  const progressWidth = updater.progress === null ? 25 : Math.min(Math.max(updater.progress, 0), 100);
  const launcherLine =
    updater.message ||
    (snapshot.selfUpdateConfigured ? `${SIGNED_UPDATES} ${DESKTOP_SHELL}.` : UPDATES_NOT_CONFIGURED);

  return (
    <div className="settings-content">
      <section className="panel">
        <div className="section-heading">
          <div>
            <span className="eyebrow">A TU MANERA</span>
            <h2>Un espacio que encaja contigo.</h2>
            <p>Elige cómo quieres ver y mantener tu Suite.</p>
          </div>
        </div>
        <Preference
          title="Continuar en segundo plano al cerrar"
          text="El Launcher permanece junto al reloj. Usa el botón derecho en su icono para abrirlo o salir."
        >
          <Switch
            checked={settings.closeToTray}
            label="Continuar en segundo plano al cerrar"
            onToggle={() => change({ closeToTray: !settings.closeToTray })}
          />
        </Preference>
        <h3>Apariencia</h3>
        <div className="theme-options">
          {THEME_OPTIONS.map(({ value, label, icon: Icon }) => {
            const selected = settings.theme === value;
            return (
              <button
                key={value}
                type="button"
                className={selected ? "theme-option selected" : "theme-option"}
                aria-pressed={selected}
                onClick={() => change({ theme: value })}
              >
                <span className={`theme-preview ${value}`} aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
                <span>
                  <Icon size={17} />
                  {label}
                  {selected && <Check size={15} />}
                </span>
              </button>
            );
          })}
        </div>
      </section>

      <section className="panel">
        <div className="section-heading">
          <div>
            <h2>Actualizaciones</h2>
            <p>Versiones verificadas, siempre bajo tu control.</p>
          </div>
          <ShieldCheck size={25} />
        </div>
        <Preference
          title="Canal de distribución"
          text="Stable para el día a día. Beta para probar novedades antes."
        >
          {/* The check sends the channel: it must not change under a running check or install. */}
          <select
            aria-label="Canal de actualizaciones"
            value={settings.channel}
            disabled={channelLocked}
            onChange={(event) => {
              if (!channelLocked) {
                change({ channel: event.target.value });
              }
            }}
          >
            <option value="stable">Stable · recomendado</option>
            <option value="beta">Beta · acceso anticipado</option>
          </select>
        </Preference>
        <Preference
          title="Buscar novedades al iniciar"
          text="Consulta el catálogo y la actualización del Launcher. Instala solo cuando lo decidas."
        >
          <Switch
            checked={settings.checkOnStartup}
            label="Buscar novedades al iniciar"
            onToggle={() => change({ checkOnStartup: !settings.checkOnStartup })}
          />
        </Preference>
        <div className="launcher-update">
          <img src="/brand/icon.svg" alt="" />
          <div>
            <h3>
              Halvoren Launcher <span className="badge">v{snapshot.version}</span>
            </h3>
            <p>{launcherLine}</p>
            {updater.installing && (
              <div
                className="progress-track"
                role="progressbar"
                aria-label="Actualización del Launcher"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={updater.progress ?? undefined}
              >
                <span style={{ width: `${progressWidth}%` }} />
              </div>
            )}
          </div>
          <button
            type="button"
            className="button"
            disabled={!updater.available || updater.checking || updater.installing}
            onClick={() => void updater.checkNow()}
          >
            {updater.checking ? <Spinner /> : <RefreshCw size={16} />}
            Comprobar
          </button>
          {updater.update && (
            <button
              type="button"
              className="button primary"
              disabled={updater.installing}
              aria-label={updater.installing ? "Actualizar Launcher" : undefined}
              onClick={() => void updater.install()}
            >
              {updater.installing ? <Spinner /> : "Actualizar Launcher"}
            </button>
          )}
          {updater.update?.body && <pre className="release-notes">{updater.update.body}</pre>}
        </div>
      </section>

      <section className="panel">
        <div className="section-heading">
          <div>
            <h2>Conexión y distribución</h2>
            <p>Servicios oficiales y estado de esta instalación.</p>
          </div>
          <Globe size={24} />
        </div>
        <dl className="connection-list">
          <div>
            <dt>Plataforma</dt>
            <dd>{snapshot.platform}</dd>
          </div>
          <div>
            <dt>Cuenta y plataforma</dt>
            <dd>{snapshot.apiUrl}</dd>
          </div>
          <div>
            <dt>Distribución de aplicaciones</dt>
            <dd>{snapshot.releasesUrl}</dd>
          </div>
          <div>
            <dt>Catálogo</dt>
            <dd>{catalogRow(snapshot)}</dd>
          </div>
        </dl>
        <p className="notice">
          <WifiOff size={18} />
          Sin conexión puedes abrir las aplicaciones instaladas y consultar el catálogo local. El
          inicio de sesión, el saldo y las nuevas instalaciones necesitan conexión.
        </p>
      </section>

      <footer className="settings-footer">
        <span>Halvoren Launcher · {PRODUCT.identifier}</span>
        <button type="button" className="text-button" onClick={() => void openLink(MAKER_SITE)}>
          Hecho para trabajar mejor
          <ExternalLink size={13} />
        </button>
      </footer>
    </div>
  );
}
