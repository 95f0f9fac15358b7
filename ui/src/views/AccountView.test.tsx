import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost, withHost } from "../testing/fakeHost";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

const user = { name: "ana maría lópez", email: "ana@empresa.com" };

async function renderAccount(host: FakeHost | undefined, initialCompany: number | null = null) {
  const [{ AccountView }, { useAccount }] = await withHost(host, () =>
    Promise.all([import("./AccountView"), import("../useAccount")]),
  );
  const openLink = vi.fn(async (_: string) => undefined);
  const notify = vi.fn();
  function Harness() {
    const [companyId, setCompanyId] = useState<number | null>(initialCompany);
    const select = async (id: number | null) => setCompanyId(id);
    const account = useAccount(companyId, select);
    return <AccountView account={account} companyId={companyId} select={select} openLink={openLink} notify={notify} />;
  }
  render(<Harness />);
  return { openLink, notify };
}

function fill(label: RegExp, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

async function submit() {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /Iniciar sesión/ })));
}

const signedOut = () => {
  throw { message: "Inicia sesión para consultar tu cuenta.", status: 401, captcha: null };
};

describe("sign-in form", () => {
  it.each([
    ["too many attempts", { message: "Demasiadas peticiones.", status: 429, captcha: null }, "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo."],
    ["invalid credentials", { message: "Invalid Credentials", status: 401, captcha: null }, "El email o la contraseña no son correctos. Revisa tus credenciales."],
    ["the service's sentence", { message: "La cuenta está desactivada.", status: 403, captcha: null }, "La cuenta está desactivada."],
  ])("shows %s and keeps what was typed", async (_, rejection, text) => {
    const host = new FakeHost({ restore_session: signedOut, login: () => { throw rejection; } });
    await renderAccount(host);
    fill(/Correo electrónico/, "ana@empresa.com");
    fill(/Contraseña/, "secreto");
    await submit();
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(screen.getByLabelText(/Contraseña/)).toHaveValue("secreto");
  });

  it("shows the service's captcha and sends its token and answer next time", async () => {
    let attempt = 0;
    const host = new FakeHost({
      restore_session: signedOut,
      login: () => {
        attempt += 1;
        if (attempt === 1) {
          throw { message: "Resuelve el captcha.", status: 401, captcha: { token: "cap-1", question: "¿Cuánto es 3 + 4?" } };
        }
        return { user };
      },
    });
    await renderAccount(host);
    fill(/Correo electrónico/, "ana@empresa.com");
    fill(/Contraseña/, "secreto");
    fireEvent.click(screen.getByLabelText("Recordarme"));
    await submit();
    fill(/Comprobación de seguridad: ¿Cuánto es 3 \+ 4\?/, "7");
    host.script.restore_session = () => ({ user, companies: [], warning: null });
    await submit();
    const logins = host.calls.filter((call) => call.cmd === "login").map((call) => call.args);
    expect(logins).toEqual([
      { email: "ana@empresa.com", password: "secreto", remember: false, captchaToken: null, captchaAnswer: null, secondFactorProof: null },
      { email: "ana@empresa.com", password: "secreto", remember: false, captchaToken: "cap-1", captchaAnswer: "7", secondFactorProof: null },
    ]);
    expect(await screen.findByText("Sesión iniciada")).toBeInTheDocument();
  });

  it("asks for a new password and opens the reset address", async () => {
    const host = new FakeHost({
      restore_session: signedOut,
      login: () => ({ passwordResetRequired: true, resetUrl: "https://halvoren.com/reset?t=1" }),
    });
    const { openLink } = await renderAccount(host);
    fill(/Correo electrónico/, "ana@empresa.com");
    fill(/Contraseña/, "temporal");
    await submit();
    expect(screen.getByRole("alert")).toHaveTextContent("Necesitas cambiar tu contraseña temporal antes de continuar.");
    expect(openLink).toHaveBeenCalledWith("https://halvoren.com/reset?t=1");
    expect(screen.getByLabelText(/Contraseña/)).toHaveValue("");
    expect(screen.getByLabelText(/Correo electrónico/)).toHaveValue("ana@empresa.com");
  });

  it.each([
    ["a question that is an object", { token: "cap-1", question: { text: "3 + 4" } }],
    ["a captcha that is a text", "¿Cuánto es 3 + 4?"],
  ])("does not show a captcha with %s", async (_, captcha) => {
    const host = new FakeHost({
      restore_session: signedOut,
      login: () => { throw { message: "Resuelve el captcha.", status: 401, captcha }; },
    });
    await renderAccount(host);
    fill(/Correo electrónico/, "ana@empresa.com");
    fill(/Contraseña/, "secreto");
    await submit();
    expect(screen.getByRole("alert")).toHaveTextContent("Resuelve el captcha.");
    expect(screen.queryByLabelText(/Comprobación de seguridad/)).toBeNull();
  });

  it("asks for a new password without opening an address that is not a text", async () => {
    const host = new FakeHost({
      restore_session: signedOut,
      login: () => ({ passwordResetRequired: true, resetUrl: { href: "https://halvoren.com/reset" } }),
    });
    const { openLink } = await renderAccount(host);
    fill(/Correo electrónico/, "ana@empresa.com");
    fill(/Contraseña/, "temporal");
    await submit();
    expect(screen.getByRole("alert")).toHaveTextContent("Necesitas cambiar tu contraseña temporal antes de continuar.");
    expect(openLink).not.toHaveBeenCalled();
  });

  it("outside the host keeps the button disabled, explains why and asks nothing", async () => {
    await renderAccount(undefined);
    expect(screen.getByRole("button", { name: /Iniciar sesión/ })).toBeDisabled();
    expect(screen.getByText(/Esta vista del navegador no almacena credenciales/)).toBeInTheDocument();
  });
});

describe("account content", () => {
  const billing = {
    state: "past_due",
    managed_contract: { active: false },
    effective_plan: "pro-2024",
    plans: [{ version_id: "pro-2024", name: "Pro" }],
    credits: { wallet: { balance_raw: 12345.67891 }, wallet_state: "observed_raw" },
    paid_until: 1767225600,
  };

  it("selects the only company and shows its plan and credits", async () => {
    const host = new FakeHost({
      restore_session: () => ({ user, companies: [{ idcompany: "7", name: "Talleres Ana" }], warning: null }),
      account_details: () => billing,
    });
    await renderAccount(host);
    expect(await screen.findByText("12.345,6789")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "ana maría lópez" })).toBeInTheDocument();
    expect(screen.getByText("AM")).toBeInTheDocument();
    expect(screen.getByLabelText("Empresa activa")).toHaveValue("7");
    expect(screen.getByRole("heading", { name: "Pro" })).toBeInTheDocument();
    expect(screen.getByText("Pago pendiente")).toBeInTheDocument();
    expect(screen.getByText("Periodo actual hasta 1/1/2026.")).toBeInTheDocument();
    expect(screen.getByText("Saldo de tu empresa")).toBeInTheDocument();
    expect(host.calls.find((call) => call.cmd === "account_details")?.args).toEqual({ companyId: 7 });
  });

  it("shows a managed company as Business, and no balance rather than zero", async () => {
    const host = new FakeHost({
      restore_session: () => ({ user, companies: [{ idcompany: 7, name: "Uno" }], warning: null }),
      account_details: () => ({ ...billing, managed_contract: { active: true }, credits: { wallet: { balance_raw: 5 }, wallet_state: "estimated" } }),
    });
    await renderAccount(host);
    expect(await screen.findByRole("heading", { name: "Business" })).toBeInTheDocument();
    expect(screen.getByText(/Empresa administrada por Halvoren/)).toBeInTheDocument();
    expect(screen.getByText("—")).toBeInTheDocument();
    expect(screen.getByText("Saldo no disponible")).toBeInTheDocument();
  });

  it("retries a failed overview, and signs out even when logout fails", async () => {
    let fails = true;
    const host = new FakeHost({
      restore_session: () => ({ user, companies: [{ idcompany: 7, name: "Uno" }, { idcompany: 8, name: "Dos" }], warning: null }),
      account_details: () => {
        if (fails) throw { message: "Sin permiso.", status: 403, captcha: null };
        return billing;
      },
      logout: () => { throw { message: "No se pudo cerrar la sesión en el servidor.", status: 503, captcha: null }; },
    });
    const { notify } = await renderAccount(host, 8);
    const alert = await screen.findByText(/No se han podido consultar el plan y los créditos: Sin permiso\./);
    fails = false;
    await act(async () => fireEvent.click(within(alert).getByText("Reintentar")));
    expect(await screen.findByText("12.345,6789")).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByText("Cerrar sesión")));
    await waitFor(() => expect(notify).toHaveBeenCalledWith("No se pudo cerrar la sesión en el servidor.", true));
    expect(screen.getByRole("heading", { name: "Qué bien verte por aquí." })).toBeInTheDocument();
  });
});
