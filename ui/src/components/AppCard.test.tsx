import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { app, release, withApps } from "../testing/fixtures";
import type { Application, InstallationProgress, Snapshot } from "../types";
import { AppCard } from "./AppCard";

function renderCard(application: Application, snapshot: Snapshot, task?: InstallationProgress) {
  const handlers = {
    onInstall: vi.fn(),
    onOpen: vi.fn(),
    onWeb: vi.fn(),
    onDetails: vi.fn(),
    onError: vi.fn(),
  };
  const { container } = render(<AppCard app={application} snapshot={snapshot} task={task} {...handlers} />);
  const buttons = [...container.querySelectorAll(".card-actions button")].map((button) => ({
    text: button.textContent || button.getAttribute("aria-label"),
    disabled: (button as HTMLButtonElement).disabled,
  }));
  return {
    handlers,
    badge: container.querySelector(".badge"),
    meta: container.querySelector(".card-meta")?.textContent,
    buttons,
    container,
  };
}

const published = app("telar", { releases: [release("2.0.0")] });
const webOnly = { ...published, webUrl: null };

describe("AppCard states", () => {
  it.each([
    {
      name: "installed with a newer release",
      app: published,
      snapshot: withApps([published], { installations: [{ appId: "telar", version: "1.0.0" }] }),
      badge: ["Actualización", "badge amber"],
      meta: "Instalada · 1.0.0Última · 2.0.0",
      buttons: [["Actualizar", false], ["Abrir Telar", false], ["Abrir web ", false]],
    },
    {
      name: "an update with an expired catalog",
      app: published,
      snapshot: withApps([published], { catalogExpired: true, installations: [{ appId: "telar", version: "1.0.0" }] }),
      badge: ["Actualización", "badge amber"],
      meta: "Instalada · 1.0.0Última · 2.0.0",
      buttons: [["Actualizar", true], ["Abrir Telar", false], ["Abrir web ", false]],
    },
    {
      name: "installed without a version and no release",
      app: app("telar"),
      snapshot: withApps([app("telar")], { installations: [{ appId: "telar", version: null }] }),
      badge: ["Instalada", "badge green"],
      meta: "Instalada · versión sin identificar",
      buttons: [["Abrir escritorio", false], ["Abrir web ", false]],
    },
    {
      name: "installable",
      app: published,
      snapshot: withApps([published]),
      badge: ["Escritorio", "badge"],
      meta: "Versión 2.0.052,4 MB",
      buttons: [["Instalar escritorio", false], ["Abrir web ", false]],
    },
    {
      name: "coming soon with a web address",
      app: app("pregon", { status: "coming_soon" }),
      snapshot: withApps([]),
      badge: ["Próximamente", "badge"],
      meta: "Escritorio · próximamente",
      buttons: [["Abrir en la web", false]],
    },
    {
      name: "published but the catalog expired",
      app: published,
      snapshot: withApps([published], { catalogExpired: true }),
      badge: ["Web disponible", "badge"],
      meta: "Versión 2.0.052,4 MB",
      buttons: [["Abrir en la web", false]],
    },
    {
      name: "published, untrusted catalog, no web address",
      app: webOnly,
      snapshot: withApps([webOnly], { catalogTrusted: false }),
      badge: ["Escritorio", "badge"],
      meta: "Versión 2.0.052,4 MB",
      buttons: [["Estamos preparándolo", true]],
    },
  ])("$name", ({ app: application, snapshot, badge, meta, buttons }) => {
    const card = renderCard(application, snapshot);
    expect([card.badge?.textContent, card.badge?.className]).toEqual(badge);
    expect(card.meta).toBe(meta);
    expect(card.buttons.map((button) => [button.text, button.disabled])).toEqual(buttons);
  });

  it("routes its buttons to the handlers", () => {
    const card = renderCard(published, withApps([published]));
    fireEvent.click(screen.getByText("Instalar escritorio"));
    fireEvent.click(screen.getByText("Abrir web"));
    fireEvent.click(screen.getByLabelText("Información de Telar"));
    expect(card.handlers.onInstall).toHaveBeenCalledOnce();
    expect(card.handlers.onWeb).toHaveBeenCalledOnce();
    expect(card.handlers.onDetails).toHaveBeenCalledOnce();
  });
});

describe("AppCard progress", () => {
  const task = (fields: Partial<InstallationProgress>): InstallationProgress => ({
    appId: "telar",
    phase: "downloading",
    received: 0,
    total: 0,
    message: "Descargando instalador…",
    cancellable: true,
    bytesPerSecond: null,
    ...fields,
  });
  const snapshot = withApps([published]);

  it.each([
    ["nothing known yet", task({}), "0% · 0 MB", "0"],
    ["part of the package with a rate", task({ received: 26_200_000, total: 52_400_000, bytesPerSecond: 12_500_000 }), "50% · 26,2 MB · 12,5 MB/s", "50"],
    ["more than announced", task({ received: 60_000_000, total: 52_400_000 }), "100% · 60 MB", "100"],
    ["verifying", task({ phase: "verifying", received: 52_400_000, total: 52_400_000 }), "Verificando firma…", null],
    ["installing", task({ phase: "installing", cancellable: false }), "Instalando…", null],
  ])("%s", (_, progress, caption, value) => {
    const { container } = renderCard(published, snapshot, progress);
    expect(container.querySelector(".app-card")).toHaveClass("is-active");
    expect(container.querySelector(".transfer-caption")).toHaveTextContent(caption);
    expect(container.querySelector(".card-actions")).toBeNull();
    const bar = screen.getByRole("progressbar", { name: "Instalación de Telar" });
    expect(bar.getAttribute("aria-valuenow")).toBe(value);
    expect(bar.classList.contains("indeterminate")).toBe(progress.phase === "installing");
    expect(screen.queryByLabelText("Cancelar descarga de Telar") !== null).toBe(progress.cancellable);
  });

  it("shows the actions again with an inline error after a failure", () => {
    const { container } = renderCard(published, snapshot, task({ phase: "error", message: "Descarga cancelada.", cancellable: false }));
    expect(container.querySelector(".app-card")).not.toHaveClass("is-active");
    expect(screen.getByText("Instalar escritorio")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("Descarga cancelada.");
    expect(screen.getByRole("alert")).toHaveClass("inline-error");
  });
});
