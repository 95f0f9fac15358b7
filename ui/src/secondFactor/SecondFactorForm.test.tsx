import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/fakeHost";
import { challenge, SERVER_NOW } from "./fixtures";
import { SecondFactorForm, type SecondFactorFormProps } from "./SecondFactorForm";

const PAGE_NOW = 1_000_000;

beforeEach(() => {
  vi.useFakeTimers({ now: PAGE_NOW });
});

afterEach(() => {
  vi.useRealTimers();
});

function renderForm(props: Partial<SecondFactorFormProps> = {}) {
  const handlers = {
    onVerify: vi.fn(async (_code: string) => undefined as unknown),
    onResend: vi.fn(async () => undefined as unknown),
    onCancel: vi.fn(),
  };
  const merged = { ...handlers, ...props };
  render(<SecondFactorForm challenge={challenge()} receivedAt={PAGE_NOW} {...merged} />);
  return merged;
}

const field = () => screen.getByLabelText<HTMLInputElement>("Código de seis dígitos");
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const timer = () => screen.getByRole("timer").textContent;
const submit = () => screen.getByRole<HTMLButtonElement>("button", { name: /Verificar código|Comprobando…/ });
const resendButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /^Reenviar código/ });
const cancelButton = () => screen.getByRole<HTMLButtonElement>("button", { name: "Cancelar" });
const pass = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe("SecondFactorForm content", () => {
  it("names the address, focuses the code field and starts with nothing to verify", () => {
    renderForm();
    expect(screen.getByRole("region", { name: "Verificación en dos pasos" })).toHaveTextContent(
      "Introduce el código enviado a ana@example.com.Usa el código del último envío solicitado.",
    );
    expect(screen.getByText("ana@example.com").tagName).toBe("STRONG");
    expect(field()).toHaveFocus();
    expect(field()).toHaveAttribute("placeholder", "000000");
    expect(field()).toHaveAttribute("inputmode", "numeric");
    expect(field()).toHaveAttribute("autocomplete", "one-time-code");
    expect(submit()).toBeDisabled();
    expect(submit()).toHaveClass("primary");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["the default label", undefined, "Verificar código"],
    ["its own label", "Activar", "Activar"],
  ])("labels the submit button with %s", (_, submitLabel, text) => {
    renderForm({ submitLabel });
    type("123456");
    expect(screen.getByRole("button", { name: text })).toBeEnabled();
  });

  it.each([
    ["retry_available", ["No se ha podido completar el envío. Pulsa «Reenviar código»."]],
    ["sent", []],
    [undefined, []],
  ])("warns of a failed sending only for delivery %s", (delivery, alerts) => {
    renderForm({ delivery });
    expect(screen.queryAllByRole("alert").map((alert) => alert.textContent)).toEqual(alerts);
  });

  it.each([
    ["letters, spaces and punctuation", "1a2 3-4.5", "12345"],
    ["more than six digits", "12345678", "123456"],
    ["nothing usable", "abc def", ""],
    ["a pasted code with spaces", " 123 456 ", "123456"],
  ])("keeps only six digits of %s", (_, typed, kept) => {
    renderForm();
    type(typed);
    expect(field().value).toBe(kept);
    expect(submit().disabled).toBe(kept.length !== 6);
  });
});

describe("SecondFactorForm timers", () => {
  it.each([
    ["90 s to go, received 30.2 s ago", { expiresAt: SERVER_NOW + 90 }, 30_200, "El código caduca en 01:00"],
    ["90 s to go, received 30.9 s ago", { expiresAt: SERVER_NOW + 90 }, 30_900, "El código caduca en 01:00"],
    ["90 s to go, just received", { expiresAt: SERVER_NOW + 90 }, 0, "El código caduca en 01:30"],
    ["a part second left counts whole", { expiresAt: SERVER_NOW + 61 }, 500, "El código caduca en 01:01"],
    ["ten minutes", { expiresAt: SERVER_NOW + 600 }, 0, "El código caduca en 10:00"],
    ["fractional service times", { expiresAt: 10.5, serverTime: 1.25 }, 0, "El código caduca en 00:10"],
    ["received in the page clock's future", { expiresAt: SERVER_NOW + 90 }, -60_000, "El código caduca en 01:30"],
    ["expired exactly", { expiresAt: SERVER_NOW + 90 }, 90_000, "El código ha caducado. Solicita uno nuevo."],
    ["expired on arrival", { expiresAt: SERVER_NOW - 5 }, 0, "El código ha caducado. Solicita uno nuevo."],
  ])("%s", (_, fields, agoMs, text) => {
    renderForm({ challenge: challenge(fields), receivedAt: PAGE_NOW - agoMs });
    expect(timer()).toBe(text);
  });

  it.each([
    ["30 s wait, just received", 30, 0, "Reenviar código (30s)", true],
    ["30 s wait, 0.2 s later", 30, 200, "Reenviar código (30s)", true],
    ["30 s wait, 29.5 s later", 30, 29_500, "Reenviar código (1s)", true],
    ["30 s wait, over", 30, 30_000, "Reenviar código", false],
    ["resend allowed at once", 0, 0, "Reenviar código", false],
  ])("resend with %s", (_, wait, agoMs, text, disabled) => {
    renderForm({ challenge: challenge({ resendAt: SERVER_NOW + wait }), receivedAt: PAGE_NOW - agoMs });
    expect(resendButton()).toHaveTextContent(text);
    expect(resendButton().disabled).toBe(disabled);
  });

  it("counts both down on the page's clock, and an expired code cannot be verified", () => {
    const { onVerify } = renderForm({ challenge: challenge({ expiresAt: SERVER_NOW + 32, resendAt: SERVER_NOW + 30 }) });
    type("123456");
    expect(timer()).toBe("El código caduca en 00:32");
    expect(resendButton()).toHaveTextContent("Reenviar código (30s)");
    pass(1_000);
    expect(timer()).toBe("El código caduca en 00:31");
    expect(resendButton()).toHaveTextContent("Reenviar código (29s)");
    pass(29_000);
    expect(resendButton()).toHaveTextContent(/^Reenviar código$/);
    expect(resendButton()).toBeEnabled();
    expect(submit()).toBeEnabled();
    pass(2_000);
    expect(timer()).toBe("El código ha caducado. Solicita uno nuevo.");
    expect(submit()).toBeDisabled();
    // Enter in the field submits the form even with its button disabled.
    fireEvent.submit(field().form!);
    expect(onVerify).not.toHaveBeenCalled();
  });

  it("keeps one interval while shown and stops it when it goes away", () => {
    const setInterval = vi.spyOn(window, "setInterval");
    const clearInterval = vi.spyOn(window, "clearInterval");
    const { unmount } = render(
      <SecondFactorForm challenge={challenge()} receivedAt={PAGE_NOW} onVerify={vi.fn()} onResend={vi.fn()} onCancel={vi.fn()} />,
    );
    pass(5_000);
    expect(setInterval).toHaveBeenCalledTimes(1);
    expect(setInterval).toHaveBeenCalledWith(expect.any(Function), 250);
    const id = setInterval.mock.results[0].value;
    unmount();
    expect(clearInterval).toHaveBeenCalledWith(id);
  });
});

describe("SecondFactorForm actions", () => {
  it("runs one verification at a time, busy until it settles, then shows its failure", async () => {
    const check = deferred();
    const { onVerify, onResend, onCancel } = renderForm({
      challenge: challenge({ resendAt: SERVER_NOW }),
      onVerify: vi.fn(() => check.promise),
    });
    type("123456");
    fireEvent.click(submit());
    fireEvent.submit(field().form!);
    fireEvent.click(resendButton());
    expect(onVerify).toHaveBeenCalledTimes(1);
    expect(onVerify).toHaveBeenCalledWith("123456");
    expect(onResend).not.toHaveBeenCalled();
    expect(submit()).toHaveTextContent("Comprobando…");
    for (const control of [field(), submit(), resendButton(), cancelButton()]) {
      expect(control).toBeDisabled();
    }
    fireEvent.click(cancelButton());
    expect(onCancel).not.toHaveBeenCalled();
    await act(async () => check.reject(new Error("El código no es correcto.")));
    expect(screen.getByRole("alert")).toHaveTextContent("El código no es correcto.");
    expect(submit()).toHaveTextContent("Verificar código");
    expect(field()).toBeEnabled();
    expect(field().value).toBe("123456");
  });

  it.each<[string, unknown, string]>([
    ["an error", new Error("Código incorrecto."), "Código incorrecto."],
    ["a text", "Servicio ocupado.", "Servicio ocupado."],
    ["an object with a message", { message: 503 }, "503"],
    ["an empty text", "", "No se puede completar la comprobación. Inténtalo de nuevo."],
    ["an object without a message", { status: 500 }, "No se puede completar la comprobación. Inténtalo de nuevo."],
    ["nothing", undefined, "No se puede completar la comprobación. Inténtalo de nuevo."],
  ])("shows the failure of %s", async (_, reason, text) => {
    renderForm({ onVerify: vi.fn(() => Promise.reject(reason)) });
    type("123456");
    await act(async () => fireEvent.click(submit()));
    expect(screen.getByRole("alert")).toHaveTextContent(text);
  });

  it("clears the shown failure when the next action starts", async () => {
    const onVerify = vi.fn().mockRejectedValueOnce(new Error("Código incorrecto.")).mockResolvedValueOnce(undefined);
    renderForm({ onVerify });
    type("123456");
    await act(async () => fireEvent.click(submit()));
    expect(screen.getByRole("alert")).toBeInTheDocument();
    await act(async () => fireEvent.click(submit()));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["empties the code after a resend", () => Promise.resolve(), "", null],
    ["keeps the code when the resend fails", () => Promise.reject(new Error("Sin conexión.")), "123456", "Sin conexión."],
  ])("%s", async (_, onResend, code, alert) => {
    renderForm({ challenge: challenge({ resendAt: SERVER_NOW }), onResend: vi.fn(onResend) });
    type("123456");
    await act(async () => fireEvent.click(resendButton()));
    expect(field().value).toBe(code);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
  });

  it("does not ask for a resend before the wait is over", () => {
    const { onResend } = renderForm();
    fireEvent.click(resendButton());
    expect(onResend).not.toHaveBeenCalled();
  });

  it("cancels on its button", () => {
    const { onCancel } = renderForm();
    fireEvent.click(cancelButton());
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
