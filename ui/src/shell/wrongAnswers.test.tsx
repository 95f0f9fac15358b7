// The service's profile and billing answers reach the page as the service sent them. A field of
// the wrong type must neither take the page down nor show something made up: the whole shell is
// rendered with such answers and the account view is looked at.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost, withHost } from "../testing/fakeHost";
import { snapshot } from "../testing/fixtures";
import { VIEW_FAILED } from "./ViewBoundary";

afterEach(() => {
  vi.doUnmock("../views/HomeView");
  vi.restoreAllMocks();
  delete window.__HALVOREN_HOST__;
});

const USER = { name: "Ana López", email: "ana@empresa.com" };
const COMPANY = { idcompany: 7, name: "Talleres Ana" };
const PROFILE = { user: USER, companies: [COMPANY], warning: null };
const BILLING = {
  state: "active",
  managed_contract: { active: false },
  effective_plan: "pro",
  plans: [{ version_id: "pro", name: "Pro" }],
  credits: { wallet: { balance_raw: 12.5 }, wallet_state: "observed_raw" },
  paid_until: 1767225600,
};

const nav = (name: string) =>
  within(screen.getByRole("navigation", { name: "Navegación principal" })).getByRole("button", {
    name: new RegExp(name),
  });

async function renderShell(host: FakeHost) {
  const { LauncherShell } = await withHost(host, () => import("./LauncherShell"));
  return render(<LauncherShell />);
}

// Renders the shell with these answers and opens "Mi cuenta" once the profile has arrived.
async function openAccount(profile: unknown, billing: unknown = BILLING) {
  let settings = snapshot().settings;
  const host = new FakeHost({
    get_snapshot: () => snapshot({ settings }),
    save_settings: (args) => (settings = { ...(args as unknown as typeof settings) }),
    restore_session: () => profile,
    account_details: () => billing,
  });
  const view = await renderShell(host);
  await waitFor(() => expect(host.commands()).toContain("restore_session"));
  await screen.findByRole("navigation", { name: "Navegación principal" });
  fireEvent.click(nav("Mi cuenta"));
  await screen.findByRole("heading", { level: 1, name: "Mi cuenta" });
  return { host, view };
}

const main = () => screen.getByRole("main");
const banner = (container: HTMLElement) => container.querySelector(".profile-banner") as HTMLElement;
const billingShown = () => waitFor(() => expect(screen.queryByText("Sin consultar")).toBeNull());

describe("profile answers with a wrong type", () => {
  it.each([
    ["a user name that is a number", { ...PROFILE, user: { ...USER, name: 42 } }, "", "ana@empresa.com"],
    ["a user name that is an object", { ...PROFILE, user: { ...USER, name: { first: "Ana" } } }, "", "ana@empresa.com"],
    ["an e-mail that is an object", { ...PROFILE, user: { ...USER, email: { address: "ana@empresa.com" } } }, "Ana López", ""],
    ["an e-mail that is a number", { ...PROFILE, user: { ...USER, email: 7 } }, "Ana López", ""],
  ])("%s", async (_, profile, name, email) => {
    const { view } = await openAccount(profile);
    const shown = banner(view.container);
    expect(within(shown).getByRole("heading").textContent).toBe(name);
    expect(shown.querySelector(".avatar")?.textContent).toBe(name ? "AL" : "");
    expect(shown.querySelector("p")?.textContent).toBe(email);
    expect(within(shown).getByText("Sesión iniciada")).toBeInTheDocument();
    expect(within(shown).getByRole("button", { name: "Cerrar sesión" })).toBeEnabled();
    // The top bar reads the same name: the first word, or the plain account label.
    const userButton = view.container.querySelector(".topbar .user-button") as HTMLElement;
    expect(userButton).toHaveAccessibleName(name ? "Ana" : "Mi cuenta");
  });

  it.each([
    ["a user that is a text", { ...PROFILE, user: "Ana López" }],
    ["a user that is a list", { ...PROFILE, user: [USER] }],
    ["an answer that is a text", "Ana López"],
    ["an answer that is null", null],
  ])("%s shows the sign-in form", async (_, profile) => {
    await openAccount(profile);
    expect(screen.getByRole("heading", { name: "Qué bien verte por aquí." })).toBeInTheDocument();
    expect(within(main()).getByRole("button", { name: "Iniciar sesión" })).toBeInTheDocument();
  });

  it.each([
    ["a warning that is an object", { ...PROFILE, warning: { message: "Sin empresas" } }, null],
    ["a warning that is a number", { ...PROFILE, warning: 503 }, null],
    ["a warning that is a text", { ...PROFILE, companies: [], warning: "No se pudieron leer tus empresas." }, "No se pudieron leer tus empresas."],
  ])("%s", async (_, profile, alert) => {
    await openAccount(profile);
    await screen.findByText("Sesión iniciada");
    const alerts = within(main()).queryAllByRole("alert").map((node) => node.textContent);
    expect(alerts).toEqual(alert ? [alert] : []);
  });

  const NO_COMPANIES = "No se han devuelto empresas con acceso autorizado. Puedes gestionar tu cuenta en Ostrana.";
  it.each([
    ["companies that are an object", { ...PROFILE, companies: { 7: COMPANY } }, [], NO_COMPANIES],
    ["companies that are a text", { ...PROFILE, companies: "Talleres Ana" }, [], NO_COMPANIES],
    ["companies that are null", { ...PROFILE, companies: null }, [], NO_COMPANIES],
    ["a null inside companies", { ...PROFILE, companies: [null, COMPANY, "Otra"] }, ["Talleres Ana"], null],
    ["a company name that is an object", { ...PROFILE, companies: [{ idcompany: 7, name: { es: "Talleres" } }] }, ["7"], null],
    ["a company number in digits", { ...PROFILE, companies: [{ idcompany: "7", name: "Talleres Ana" }] }, ["Talleres Ana"], null],
    [
      "company numbers that are no number",
      { ...PROFILE, companies: [{ idcompany: { id: 7 }, name: "A" }, { idcompany: "siete", name: "B" }, { idcompany: -1, name: "C" }, { name: "D" }] },
      [],
      NO_COMPANIES,
    ],
  ])("%s", async (_, profile, options, note) => {
    await openAccount(profile);
    await screen.findByText("Sesión iniciada");
    const select = screen.getByLabelText("Empresa activa");
    const names = within(select).getAllByRole("option").map((option) => option.textContent);
    expect(names).toEqual(["Selecciona una empresa", ...options]);
    // The only company is chosen, and its overview asked for.
    expect(select).toHaveValue(options.length === 1 ? "7" : "");
    if (note) {
      expect(screen.getByText(note)).toBeInTheDocument();
    } else {
      await screen.findByRole("heading", { name: "Pro" });
    }
  });
});

describe("billing answers with a wrong type", () => {
  const GIVEN_LINE = "Consulta los detalles y las condiciones de tu modalidad en Ostrana.";
  const PAID_LINE = "Periodo actual hasta 1/1/2026.";
  it.each([
    ["a state of __proto__", { ...BILLING, state: "__proto__" }, { plan: "Pro", badge: "__proto__", line: PAID_LINE }],
    ["a state of constructor", { ...BILLING, state: "constructor" }, { plan: "Pro", badge: "constructor", line: PAID_LINE }],
    ["a state that is an object", { ...BILLING, state: { name: "active" } }, { plan: "Pro", badge: undefined, line: PAID_LINE }],
    ["plans that are an object", { ...BILLING, plans: { pro: { name: "Pro" } } }, { plan: "pro", badge: "Activa", line: PAID_LINE }],
    ["plans that are a text", { ...BILLING, plans: "Pro" }, { plan: "pro", badge: "Activa", line: PAID_LINE }],
    ["a null inside plans", { ...BILLING, plans: [null, 7, { version_id: "pro", name: "Pro" }] }, { plan: "Pro", badge: "Activa", line: PAID_LINE }],
    ["a plan name that is an object", { ...BILLING, plans: [{ version_id: "pro", name: { es: "Pro" } }] }, { plan: "pro", badge: "Activa", line: PAID_LINE }],
    ["a plan id that is a number", { ...BILLING, effective_plan: 3, plans: [{ version_id: 3, name: "Tres" }] }, { plan: "No disponible", badge: "Activa", line: PAID_LINE }],
    ["a contract that is a text", { ...BILLING, managed_contract: "active" }, { plan: "Pro", badge: "Activa", line: PAID_LINE }],
    ["a contract whose active is a text", { ...BILLING, managed_contract: { active: "false" } }, { plan: "Pro", badge: "Activa", line: PAID_LINE }],
    ["a date that is a text", { ...BILLING, paid_until: "2026-01-01" }, { plan: "Pro", badge: "Activa", line: GIVEN_LINE }],
    ["a date no calendar holds", { ...BILLING, paid_until: 1e300 }, { plan: "Pro", badge: "Activa", line: GIVEN_LINE }],
    ["an answer that is a text", "active", { plan: "No disponible", badge: undefined, line: GIVEN_LINE }],
  ])("%s", async (_, billing, expected) => {
    const { view } = await openAccount(PROFILE, billing);
    await billingShown();
    const card = view.container.querySelector(".account-card:not(.credit-card)") as HTMLElement;
    expect(within(card).getByRole("heading").textContent).toBe(expected.plan);
    expect(card.querySelector(".badge")?.textContent).toBe(expected.badge);
    expect(card.querySelector("p")?.textContent).toBe(expected.line);
  });

  it.each([
    ["credits that are a text", { ...BILLING, credits: "12.5" }],
    ["a wallet that is a list", { ...BILLING, credits: { wallet: [12.5], wallet_state: "observed_raw" } }],
    ["a balance that is an object", { ...BILLING, credits: { wallet: { balance_raw: { value: 12.5 } }, wallet_state: "observed_raw" } }],
    ["a balance that is a list", { ...BILLING, credits: { wallet: { balance_raw: [1] }, wallet_state: "observed_raw" } }],
    ["a wallet state that is an object", { ...BILLING, credits: { wallet: { balance_raw: 12.5 }, wallet_state: { raw: true } } }],
  ])("%s shows no balance", async (_, billing) => {
    const { view } = await openAccount(PROFILE, billing);
    await billingShown();
    const card = view.container.querySelector(".credit-card") as HTMLElement;
    expect(within(card).getByRole("heading").textContent).toBe("—");
    expect(within(card).getByText("Saldo no disponible")).toBeInTheDocument();
  });

  it("shows a balance given as decimal text", async () => {
    const { view } = await openAccount(PROFILE, { ...BILLING, credits: { wallet: { balance_raw: "1500.5" }, wallet_state: "observed_raw" } });
    await billingShown();
    const card = view.container.querySelector(".credit-card") as HTMLElement;
    expect(within(card).getByRole("heading").textContent).toBe("1500,5 créditos");
  });
});

describe("a view that throws while rendering", () => {
  it("shows the failure in its own area; the frame and the other views keep working", async () => {
    let broken = true;
    vi.doMock("../views/HomeView", () => ({
      HomeView: () => {
        if (broken) {
          throw new TypeError("home.apps is not iterable");
        }
        return <p>Inicio de nuevo</p>;
      },
    }));
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await renderShell(new FakeHost({ get_snapshot: () => snapshot() }));

    const alert = await within(await screen.findByRole("main")).findByRole("alert");
    expect(alert).toHaveTextContent(`${VIEW_FAILED} Reintentar`);
    expect(screen.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" })).toBeInTheDocument();
    expect(logged.mock.calls.flat()).toContainEqual(new TypeError("home.apps is not iterable"));

    fireEvent.click(nav("Configuración"));
    expect(await screen.findByRole("heading", { name: "Un espacio que encaja contigo." })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Iniciar sesión" }));
    expect(await screen.findByRole("heading", { name: "Qué bien verte por aquí." })).toBeInTheDocument();

    fireEvent.click(nav("Inicio"));
    const again = await within(screen.getByRole("main")).findByRole("alert");
    broken = false;
    fireEvent.click(within(again).getByRole("button", { name: "Reintentar" }));
    expect(await screen.findByText("Inicio de nuevo")).toBeInTheDocument();
    expect(within(screen.getByRole("main")).queryByRole("alert")).toBeNull();
  });
});
