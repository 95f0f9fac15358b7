import { ArrowUpRight, Download, Info, Play, RefreshCw, X } from "lucide-react";
import type { CSSProperties } from "react";
import { callCommand } from "../commands";
import { formatSize, hasUpdate, latestRelease, packageSize } from "../helpers";
import { isActive } from "../shell/derive";
import type { Application, InstallationProgress, Snapshot } from "../types";
import { AppIcon } from "./AppIcon";
import { Spinner } from "./Spinner";

export interface AppCardProps {
  app: Application;
  snapshot: Snapshot;
  task: InstallationProgress | undefined;
  onInstall: () => void;
  onOpen: () => void;
  onWeb: () => void;
  onDetails: () => void;
  onError: (error: unknown) => void;
}

export function percentOf(task: InstallationProgress): number {
  return task.total > 0 ? Math.min(100, (task.received / task.total) * 100) : 0;
}

function transferText(task: InstallationProgress): string {
  if (task.phase === "installing") {
    return "Instalando…";
  }
  if (task.phase === "verifying") {
    return "Verificando firma…";
  }
  const rate = task.bytesPerSecond ? ` · ${formatSize(task.bytesPerSecond)}/s` : "";
  return `${Math.round(percentOf(task))}% · ${formatSize(task.received)}${rate}`;
}

export function AppCard({ app, snapshot, task, onInstall, onOpen, onWeb, onDetails, onError }: AppCardProps) {
  const installation = snapshot.installations.find((entry) => entry.appId === app.id);
  const latest = latestRelease(app, snapshot);
  const update = hasUpdate(app, snapshot);
  const active = isActive(task);
  const installable =
    latest !== undefined &&
    app.status === "published" &&
    snapshot.catalogTrusted &&
    !snapshot.catalogExpired;

  const [badge, badgeClass] = update
    ? ["Actualización", "amber"]
    : installation
      ? ["Instalada", "green"]
      : app.status === "coming_soon"
        ? ["Próximamente", ""]
        : installable
          ? ["Escritorio", ""]
          : app.webUrl
            ? ["Web disponible", ""]
            : ["Escritorio", ""];

  const meta = installation
    ? `Instalada · ${installation.version || "versión sin identificar"}`
    : latest
      ? `Versión ${latest.version}`
      : "Escritorio · próximamente";
  const metaExtra = latest
    ? installation
      ? `Última · ${latest.version}`
      : formatSize(packageSize(latest, snapshot))
    : undefined;

  const cancel = () => {
    callCommand("cancel_install", { appId: app.id }).catch(onError);
  };

  let actions;
  if (update) {
    actions = (
      <>
        <button type="button" className="button primary" disabled={!installable} onClick={onInstall}>
          <RefreshCw size={15} />
          Actualizar
        </button>
        <button
          type="button"
          className="icon-button"
          title="Abrir la versión instalada"
          aria-label={`Abrir ${app.name}`}
          onClick={onOpen}
        >
          <Play size={17} />
        </button>
      </>
    );
  } else if (installation) {
    actions = (
      <button type="button" className="button" onClick={onOpen}>
        <Play size={15} />
        Abrir escritorio
      </button>
    );
  } else if (installable) {
    actions = (
      <button type="button" className="button primary" onClick={onInstall}>
        <Download size={16} />
        Instalar escritorio
      </button>
    );
  } else if (app.webUrl) {
    actions = (
      <button type="button" className="button" onClick={onWeb}>
        <ArrowUpRight size={16} />
        Abrir en la web
      </button>
    );
  } else {
    actions = (
      <button type="button" className="button muted" disabled>
        Estamos preparándolo
      </button>
    );
  }

  return (
    <article
      className={active ? "app-card is-active" : "app-card"}
      style={{ "--app-color": app.accent } as CSSProperties}
    >
      <div className="card-top">
        <AppIcon app={app} />
        <span className={badgeClass ? `badge ${badgeClass}` : "badge"}>{badge}</span>
        <button
          type="button"
          className="icon-button details-button"
          aria-label={`Información de ${app.name}`}
          onClick={onDetails}
        >
          <Info size={17} />
        </button>
      </div>
      <h3>{app.name}</h3>
      <p className="tagline">{app.tagline}</p>
      <p className="description">{app.description}</p>
      <div className="card-meta">
        <span>{meta}</span>
        {metaExtra !== undefined && <span>{metaExtra}</span>}
      </div>
      {active && task ? (
        <div className="transfer">
          <div className="transfer-caption">
            <Spinner />
            <span>{transferText(task)}</span>
            {task.cancellable && (
              <button
                type="button"
                className="icon-button"
                aria-label={`Cancelar descarga de ${app.name}`}
                onClick={cancel}
              >
                <X size={15} />
              </button>
            )}
          </div>
          <div
            className={task.phase === "installing" ? "progress-track indeterminate" : "progress-track"}
            role="progressbar"
            aria-label={`Instalación de ${app.name}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={task.phase === "downloading" ? Math.round(percentOf(task)) : undefined}
          >
            <span style={{ width: `${percentOf(task)}%` }} />
          </div>
        </div>
      ) : (
        <div className="card-actions">
          {actions}
          {app.webUrl && (installation || installable) && (
            <button type="button" className="button" onClick={onWeb}>
              Abrir web <ArrowUpRight size={15} />
            </button>
          )}
        </div>
      )}
      {task?.phase === "error" && (
        <p className="inline-error" role="alert">
          {task.message}
        </p>
      )}
    </article>
  );
}
