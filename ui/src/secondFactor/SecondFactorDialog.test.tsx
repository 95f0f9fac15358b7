import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { renderToString } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost, withHost } from "../testing/fakeHost";
import { challenge, outcome, PROOF, SERVER_NOW } from "./fixtures";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

const first = challenge({ resendAt: SERVER_NOW });
const second = challenge({ id: "b".repeat(32), token: "c".repeat(64), resendAt: SERVER_NOW + 30 });
const user = { name: "Ana" };

// The page as the account view drives it: the login and the factor go through the host.
async function start(script: FakeHost["script"]) {
  const host = new FakeHost({
    login: (args) => (args.secondFactorProof ? { user } : { secondFactorRequired: true, challenge: first, delivery: "sent" }),
    ...script,
  });
  const { page, commands } = await withHost(host, async () => ({
    page: await import("./index"),
    commands: await import("../commands"),
  }));
  const view = render(<page.SecondFactorDialog />);
  const login = () =>
    outcome(
      page.loginWithSecondFactor(
        (proof) =>
          commands.callCommand("login", {
            email: "ana@example.com",
            password: "secreto",
            remember: false,
            captchaToken: null,
            captchaAnswer: null,
            secondFactorProof: proof ?? null,
          }),
        (action, body) => commands.callCommand("email_factor", { action, body }),
      ),
    );
  return { host, view, login };
}

const dialog = () => screen.getByRole<HTMLDialogElement>("dialog", { hidden: true });
const field = () => screen.getByLabelText<HTMLInputElement>("Código de seis dígitos");
const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

async function verify(code: string) {
  fireEvent.change(field(), { target: { value: code } });
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Verificar código" })));
  await settle();
}

async function opened(script: FakeHost["script"] = {}) {
  const page = await start(script);
  const login = page.login();
  await waitFor(() => expect(dialog().open).toBe(true));
  return { ...page, login };
}

describe("SecondFactorDialog", () => {
  it("stays closed and empty while no check is pending", async () => {
    await start({});
    expect(dialog().open).toBe(false);
    expect(screen.queryByLabelText("Código de seis dígitos")).toBeNull();
  });

  it("takes a wrong code, a resend and the right code, then retries the login with the proof", async () => {
    const { host, login } = await opened({
      email_factor: ({ action, body }) => {
        if (action === "resend") {
          return { ok: true, challenge: second, delivery: "sent" };
        }
        const { code } = body as { code: string };
        return code === "222222" ? { ok: true, proof: PROOF } : { ok: false, message: "El código no es correcto." };
      },
    });
    expect(screen.getByRole("dialog", { name: "Verificación en dos pasos" })).toBe(dialog());
    expect(screen.getByRole("heading", { name: "Verificación en dos pasos" })).toBeInTheDocument();
    expect(screen.getByText(first.email)).toBeInTheDocument();

    await verify("111111");
    expect(screen.getByRole("alert")).toHaveTextContent("El código no es correcto.");
    expect(dialog().open).toBe(true);
    expect(login.settled).toBe(false);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reenviar código" })));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Reenviar código (30s)" })).toBeDisabled();

    await verify("222222");
    expect(dialog().open).toBe(false);
    expect(screen.queryByLabelText("Código de seis dígitos")).toBeNull();
    expect(login).toEqual({ settled: true, value: { user } });
    expect(host.calls).toEqual([
      { cmd: "login", args: expect.objectContaining({ secondFactorProof: null }) },
      { cmd: "email_factor", args: { action: "verify", body: { id: first.id, token: first.token, code: "111111" } } },
      { cmd: "email_factor", args: { action: "resend", body: { id: first.id, token: first.token } } },
      { cmd: "email_factor", args: { action: "verify", body: { id: second.id, token: second.token, code: "222222" } } },
      { cmd: "login", args: expect.objectContaining({ email: "ana@example.com", secondFactorProof: PROOF }) },
    ]);
  });

  it.each([
    ["a new id recreates the form", second, false],
    ["the same id keeps the form and restarts its timers", { ...first, resendAt: SERVER_NOW + 45 }, true],
  ])("on a resend, %s", async (_, renewed, same) => {
    await opened({ email_factor: () => ({ ok: true, challenge: renewed, delivery: "retry_available" }) });
    const before = field();
    fireEvent.change(before, { target: { value: "12" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reenviar código" })));
    await settle();
    expect(field() === before).toBe(same);
    expect(field()).toHaveFocus();
    expect(field().value).toBe("");
    expect(screen.getByRole("button", { name: /^Reenviar código \(\d+s\)$/ })).toHaveTextContent(
      `Reenviar código (${renewed.resendAt - renewed.serverTime}s)`,
    );
    expect(screen.getByRole("alert")).toHaveTextContent("No se ha podido completar el envío. Pulsa «Reenviar código».");
  });

  it.each<[string, FakeHost["script"]["email_factor"], string]>([
    ["a refused code", () => ({ ok: false, message: "El código ha caducado." }), "El código ha caducado."],
    ["a proof of 63 characters", () => ({ ok: true, proof: PROOF.slice(1) }), "Vuelve a iniciar sesión para completar la comprobación."],
    [
      "a failed command",
      () => {
        throw { message: "Demasiados intentos. Espera un momento.", status: 429, captcha: null };
      },
      "Demasiados intentos. Espera un momento.",
    ],
  ])("keeps itself open and shows %s", async (_, email_factor, message) => {
    const { host, login } = await opened({ email_factor });
    await verify("123456");
    expect(screen.getByRole("alert")).toHaveTextContent(message);
    expect(dialog().open).toBe(true);
    expect(login.settled).toBe(false);
    expect(host.commands().filter((cmd) => cmd === "login")).toHaveLength(1);
  });

  it("closes when the retried login asks for a code again and the login form gets why", async () => {
    const { login } = await opened({
      login: (args) => ({ secondFactorRequired: true, challenge: args.secondFactorProof ? second : first }),
      email_factor: () => ({ ok: true, proof: PROOF }),
    });
    await verify("123456");
    expect(dialog().open).toBe(false);
    expect((login.error as Error).message).toBe("La comprobación ha cambiado. Vuelve a iniciar sesión.");
  });

  it("never opens for a malformed request", async () => {
    const page = await start({ login: () => ({ data: { secondFactorRequired: true, challenge: { ...first, purpose: undefined } } }) });
    const login = page.login();
    await waitFor(() => expect(login.settled).toBe(true));
    expect((login.error as Error).message).toBe("La solicitud de seguridad no es válida. Vuelve a iniciar sesión.");
    expect(dialog().open).toBe(false);
  });

  it.each<[string, (page: { view: ReturnType<typeof render> }) => void]>([
    ["Escape", () => fireEvent.keyDown(field(), { key: "Escape" })],
    [
      "the dialog's cancel request",
      () => {
        const request = new Event("cancel", { cancelable: true });
        fireEvent(dialog(), request);
        expect(request.defaultPrevented).toBe(true);
      },
    ],
    ["the Cancelar button", () => fireEvent.click(screen.getByRole("button", { name: "Cancelar" }))],
    [
      "the browser closing the dialog",
      () => {
        dialog().close();
        fireEvent(dialog(), new Event("close"));
      },
    ],
    ["the dialog leaving the page", ({ view }) => view.unmount()],
  ])("abandons the check on %s", async (_, cancel) => {
    const page = await opened();
    await act(async () => cancel(page));
    await settle();
    expect((page.login.error as Error).message).toBe("Comprobación cancelada. Puedes volver a iniciar sesión.");
    expect(screen.queryByLabelText("Código de seis dígitos")).toBeNull();
    expect(screen.queryByRole<HTMLDialogElement>("dialog", { hidden: true })?.open ?? false).toBe(false);
  });

  it("renders no challenge outside a browser", async () => {
    await opened();
    const { SecondFactorDialog } = await import("./index");
    expect(renderToString(<SecondFactorDialog />)).not.toContain("Código de seis dígitos");
  });
});
