import { Trash2 } from "lucide-react";
import { useEffect, useRef } from "react";
import { AppIcon } from "../components/AppIcon";
import { ExternalButton } from "../components/ExternalButton";
import { Modal } from "../components/Modal";
import { Spinner } from "../components/Spinner";
import { formatSize, latestRelease, packageSize } from "../helpers";
import type { Application, InstallationProgress, Snapshot } from "../types";

export interface AppDetailProps {
  app: Application;
  snapshot: Snapshot;
  activeTasks: InstallationProgress[];
  confirmUninstall: boolean;
  setConfirmUninstall: (shown: boolean) => void;
  uninstalling: boolean;
  uninstallSelected: () => void;
  openLink: (url: string) => void;
  onClose: () => void;
}

export function AppDetailDialog(props: AppDetailProps) {
  const { app, snapshot, activeTasks, confirmUninstall, setConfirmUninstall, uninstalling } = props;
  const installation = snapshot.installations.find((entry) => entry.appId === app.id);
  const release = latestRelease(app, snapshot);
  const busy = activeTasks.some((task) => task.appId === app.id);
  const confirmRow = useRef<HTMLDivElement>(null);

  // The question appears at the dialog's foot, often below what the dialog shows.
  useEffect(() => {
    if (confirmUninstall) {
      confirmRow.current?.scrollIntoView({ block: "nearest" });
    }
  }, [confirmUninstall]);

  return (
    <Modal title={app.name} onClose={props.onClose}>
      <div className="app-detail-lead">
        <AppIcon app={app} large />
        <div>
          <h3>{app.tagline}</h3>
          <span className="badge">{app.category}</span>
        </div>
      </div>
      <p className="detail-description">{app.description}</p>
      <dl className="detail-facts">
        <div>
          <dt>Instalada</dt>
          <dd>{installation ? installation.version || "Versión no identificada" : "No instalada"}</dd>
        </div>
        <div>
          <dt>Disponible para tu equipo</dt>
          <dd>{release ? `${release.version} · ${release.channel}` : "Escritorio próximamente"}</dd>
        </div>
        {release && (
          <div>
            <dt>Descarga</dt>
            <dd>{formatSize(packageSize(release, snapshot))}</dd>
          </div>
        )}
      </dl>
      {release && (
        <>
          <h3>Novedades de la versión</h3>
          {release.notes ? (
            <pre className="release-notes">{release.notes}</pre>
          ) : (
            <p>Esta publicación no incluye notas adicionales.</p>
          )}
        </>
      )}
      {app.webUrl && (
        <ExternalButton primary onClick={() => props.openLink(app.webUrl as string)}>
          Abrir versión web
        </ExternalButton>
      )}
      {installation && (
        <div className="uninstall-area">
          {confirmUninstall ? (
            <>
              <p>
                {`¿Quieres desinstalar ${app.name}? Se abrirá el desinstalador compatible del sistema. Revisa sus opciones sobre los datos locales.`}
              </p>
              <div className="button-row" ref={confirmRow}>
                <button
                  type="button"
                  className="button danger"
                  disabled={uninstalling}
                  onClick={props.uninstallSelected}
                >
                  {uninstalling ? <Spinner /> : <Trash2 size={15} />}
                  Confirmar desinstalación
                </button>
                <button
                  type="button"
                  className="button"
                  disabled={uninstalling}
                  onClick={() => setConfirmUninstall(false)}
                >
                  Cancelar
                </button>
              </div>
            </>
          ) : (
            <button
              type="button"
              className="text-button danger-text"
              disabled={busy}
              onClick={() => setConfirmUninstall(true)}
            >
              <Trash2 size={14} />
              Desinstalar aplicación
            </button>
          )}
        </div>
      )}
    </Modal>
  );
}
