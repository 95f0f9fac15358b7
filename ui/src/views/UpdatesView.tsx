import {
  ArrowDownToLine,
  CheckCheck,
  ChevronRight,
  Download,
  PackageCheck,
  ShieldCheck,
} from "lucide-react";
import { callCommand } from "../commands";
import { Spinner } from "../components/Spinner";
import { errorMessage } from "../helpers";
import type { ShellView } from "../shell/context";

export function UpdatesView(props: ShellView) {
  const { appsWithUpdates, installedApps, activeTasks, orderedApps, snapshot } = props;
  const { updatingAll, updateAll, renderAppCard, navigate, notify, updaterMessage } = props;
  const n = appsWithUpdates.length;
  const [heading, text] =
    n > 0
      ? [`${n} novedades para tu escritorio.`, "Revisa las novedades y actualiza cuando te venga bien."]
      : installedApps.length > 0
        ? ["Todo en su sitio. Todo al día.", "No hay actualizaciones pendientes en el catálogo disponible."]
        : [
            "Un escritorio por estrenar.",
            "Cuando instales tus aplicaciones, podrás mantenerlas al día desde aquí.",
          ];

  const cancel = (appId: string) => {
    callCommand("cancel_install", { appId }).catch((error: unknown) =>
      notify(errorMessage(error), true),
    );
  };

  return (
    <>
      <section className={n > 0 ? "update-summary has-updates" : "update-summary"}>
        <span className="update-symbol">{n > 0 ? <Download size={35} /> : <CheckCheck size={35} />}</span>
        <div>
          <span className="eyebrow">CUIDAMOS TUS HERRAMIENTAS</span>
          <h2>{heading}</h2>
          <p>{text}</p>
        </div>
        {n > 0 && (
          <button
            type="button"
            className="button primary"
            disabled={updatingAll || activeTasks.length > 0 || snapshot.catalogExpired}
            onClick={() => void updateAll()}
          >
            {updatingAll ? <Spinner /> : <ArrowDownToLine size={16} />}
            Actualizar todas
          </button>
        )}
      </section>

      {activeTasks.length > 0 && (
        <section className="panel">
          <h3>En curso · {activeTasks.length}</h3>
          {activeTasks.map((task) => (
            <div className="operation-row" key={task.appId}>
              <Spinner />
              <strong>{orderedApps.find((app) => app.id === task.appId)?.name ?? task.appId}</strong>
              <span>{task.message}</span>
              {task.cancellable && (
                <button type="button" className="button" onClick={() => cancel(task.appId)}>
                  Cancelar
                </button>
              )}
            </div>
          ))}
        </section>
      )}

      {n > 0 && <div className="app-grid">{appsWithUpdates.map(renderAppCard)}</div>}

      {!snapshot.catalogTrusted && (
        <p className="notice">
          <PackageCheck size={20} />
          Aún no se han publicado instaladores firmados en esta edición. Las aplicaciones web están
          disponibles desde el catálogo.
        </p>
      )}

      <section className="panel update-security">
        <ShieldCheck size={23} />
        <div>
          <h3>Solo actualizaciones verificadas.</h3>
          <p>
            Comprobamos la firma de Halvoren y la integridad de cada descarga antes de abrir el
            instalador. Cada aplicación sigue funcionando por su cuenta.
          </p>
        </div>
      </section>

      <section className="panel launcher-status">
        <img src="/brand/icon.svg" alt="" />
        <div>
          <h3>
            Halvoren Launcher <span className="badge">v{snapshot.version}</span>
          </h3>
          <p>{updaterMessage || "Consulta las actualizaciones del Launcher en Configuración."}</p>
        </div>
        <button type="button" className="button" onClick={() => navigate("settings")}>
          Ver configuración
          <ChevronRight size={16} />
        </button>
      </section>
    </>
  );
}
