import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/fakeHost";
import { challenge, flush, outcome, PROOF } from "./fixtures";
import {
  cancelFactor,
  currentChallenge,
  loginWithSecondFactor,
  publishChallenge,
  submitFactor,
  subscribeChallenge,
} from "./store";
import type { FactorTransport } from "./types";

afterEach(() => {
  cancelFactor();
  vi.useRealTimers();
});

const required = (fields = {}, delivery?: string) => ({ secondFactorRequired: true, challenge: challenge(fields), delivery });
const loggedIn = { user: { name: "Ana" } };

// A login whose first answer asks for a second factor and whose retry answers `retried`.
function factorLogin(retried: (proof: string) => unknown, transport: FactorTransport) {
  const attempt = vi.fn(async (proof?: string) => (proof === undefined ? required() : retried(proof)));
  const login = outcome(loginWithSecondFactor(attempt, transport));
  return { attempt, login };
}

describe("loginWithSecondFactor without a challenge", () => {
  it("gives the login's own answer and shows nothing", async () => {
    const listener = vi.fn();
    const unsubscribe = subscribeChallenge(listener);
    const attempt = vi.fn(async () => loggedIn);
    const transport = vi.fn();
    await expect(loginWithSecondFactor(attempt, transport)).resolves.toBe(loggedIn);
    expect(attempt).toHaveBeenCalledWith();
    expect(transport).not.toHaveBeenCalled();
    expect(listener).not.toHaveBeenCalled();
    unsubscribe();
  });

  it("passes the login's own failure through untouched", async () => {
    const failure = { message: "Credenciales no válidas.", status: 401, captcha: { token: "c" } };
    await expect(loginWithSecondFactor(async () => Promise.reject(failure), vi.fn())).rejects.toBe(failure);
    expect(currentChallenge()).toBeNull();
  });

  it.each([
    ["an upper-case id", { id: "0123456789ABCDEF0123456789ABCDEF" }],
    ["no purpose", { purpose: undefined }],
  ])("fails a request with %s and opens nothing", async (_, fields) => {
    await expect(loginWithSecondFactor(async () => required(fields), vi.fn())).rejects.toThrow(
      "La solicitud de seguridad no es válida. Vuelve a iniciar sesión.",
    );
    expect(currentChallenge()).toBeNull();
  });
});

describe("loginWithSecondFactor with a challenge", () => {
  it("publishes the challenge with the time it arrived, from the top level or under data", async () => {
    vi.useFakeTimers({ now: 5_000 });
    const seen: unknown[] = [];
    const unsubscribe = subscribeChallenge(() => seen.push(currentChallenge()));
    const first = outcome(loginWithSecondFactor(async () => ({ data: required({}, "retry_available") }), vi.fn()));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([{ challenge: challenge(), delivery: "retry_available", receivedAt: 5_000 }]);
    expect(first.settled).toBe(false);
    unsubscribe();
  });

  it("refuses a second login that asks for a code while another waits for its code", async () => {
    factorLogin(() => loggedIn, vi.fn());
    await flush();
    const second = vi.fn(async () => required({ id: "f".repeat(32) }));
    await expect(loginWithSecondFactor(second, vi.fn())).rejects.toThrow("Ya hay una comprobación de seguridad pendiente.");
    expect(second).toHaveBeenCalledOnce();
    expect(currentChallenge()?.challenge.id).toBe(challenge().id);
  });

  it("keeps the first of two logins that both come back asking for a code", async () => {
    const firstAnswer = deferred<unknown>();
    const secondAnswer = deferred<unknown>();
    const first = outcome(loginWithSecondFactor(() => firstAnswer.promise, vi.fn()));
    const second = outcome(loginWithSecondFactor(() => secondAnswer.promise, vi.fn()));
    firstAnswer.resolve(required());
    await flush();
    secondAnswer.resolve(required({ id: "f".repeat(32) }));
    await flush();
    expect((second.error as Error).message).toBe("Ya hay una comprobación de seguridad pendiente.");
    expect(first.settled).toBe(false);
    expect(currentChallenge()?.challenge.id).toBe(challenge().id);
  });
});

describe("submitFactor", () => {
  it("checks the code, retries the login with the proof and settles the wait with its answer", async () => {
    const transport = vi.fn(async () => ({ ok: true, proof: PROOF }));
    const { attempt, login } = factorLogin(() => loggedIn, transport);
    await flush();
    await expect(submitFactor("verify", "123456")).resolves.toBeUndefined();
    expect(transport).toHaveBeenCalledWith("verify", { id: challenge().id, token: challenge().token, code: "123456" });
    expect(attempt.mock.calls).toEqual([[], [PROOF]]);
    expect(login).toEqual({ settled: true, value: loggedIn });
    expect(currentChallenge()).toBeNull();
  });

  it("publishes the new challenge of a resend, sending no code", async () => {
    vi.useFakeTimers({ now: 1_000 });
    const renewed = challenge({ id: "a".repeat(32), resendAt: challenge().serverTime + 60 });
    const transport = vi.fn(async () => ({ ok: true, challenge: renewed, delivery: "sent" }));
    const { login } = factorLogin(() => loggedIn, transport);
    await vi.advanceTimersByTimeAsync(4_000);
    await submitFactor("resend");
    expect(transport).toHaveBeenCalledWith("resend", { id: challenge().id, token: challenge().token });
    expect(currentChallenge()).toEqual({ challenge: renewed, delivery: "sent", receivedAt: 5_000 });
    expect(login.settled).toBe(false);
  });

  // Failures before the retry are the form's to show; the wait goes on and the code can be tried again.
  it.each<[string, "verify" | "resend", unknown, string]>([
    ["an answer that is not an object", "verify", "ok", "No se puede comprobar el código. Inténtalo de nuevo."],
    ["no answer", "resend", null, "No se puede comprobar el código. Inténtalo de nuevo."],
    ["a refusal with its message", "verify", { ok: false, message: "El código no es correcto." }, "El código no es correcto."],
    ["a refusal without message", "verify", { ok: false, message: 4 }, "No se puede comprobar el código."],
    ["a refusal with an empty message", "resend", { ok: false, message: "" }, "No se puede comprobar el código."],
    ["a resend without challenge", "resend", { ok: true }, "No se ha podido solicitar otro código."],
    ["a resend with a broken challenge", "resend", { challenge: challenge({ token: "x" }) }, "No se ha podido solicitar otro código."],
    ["a proof of 63 characters", "verify", { ok: true, proof: PROOF.slice(1) }, "Vuelve a iniciar sesión para completar la comprobación."],
    ["an upper-case proof", "verify", { ok: true, proof: PROOF.toUpperCase() }, "Vuelve a iniciar sesión para completar la comprobación."],
    ["no proof", "verify", {}, "Vuelve a iniciar sesión para completar la comprobación."],
  ])("keeps the check open after %s", async (_, action, answer, message) => {
    const { attempt, login } = factorLogin(() => loggedIn, async () => answer);
    await flush();
    await expect(submitFactor(action, "123456")).rejects.toThrow(message);
    expect(attempt).toHaveBeenCalledTimes(1);
    expect(login.settled).toBe(false);
    expect(currentChallenge()?.challenge).toEqual(challenge());
  });

  it("passes a failure of the transport to the form and keeps the check open", async () => {
    const failure = { message: "Demasiados intentos.", status: 429, captcha: null };
    const { login } = factorLogin(() => loggedIn, async () => Promise.reject(failure));
    await flush();
    await expect(submitFactor("verify", "123456")).rejects.toBe(failure);
    expect(login.settled).toBe(false);
    expect(currentChallenge()).not.toBeNull();
  });

  it.each([
    ["no check pending", () => undefined],
    ["a challenge shown without a check behind it", () => publishChallenge({ challenge: challenge(), receivedAt: 0 })],
  ])("asks to sign in again with %s", async (_, arrange) => {
    arrange();
    await expect(submitFactor("verify", "123456")).rejects.toThrow("Vuelve a iniciar sesión.");
  });

  it.each<[string, (proof: string) => unknown, Record<string, unknown>]>([
    [
      "asks for a second factor again",
      () => required({ id: "b".repeat(32) }),
      { message: "La comprobación ha cambiado. Vuelve a iniciar sesión." },
    ],
    [
      "answers with a broken request",
      () => ({ data: { secondFactorRequired: true, challenge: {} } }),
      { message: "La solicitud de seguridad no es válida. Vuelve a iniciar sesión." },
    ],
    [
      "fails with a command error",
      () => Promise.reject({ message: "Resuelve el captcha.", status: 401, captcha: { token: "t" } }),
      { message: "Resuelve el captcha.", status: 401, captcha: { token: "t" } },
    ],
    ["fails with a numeric message", () => Promise.reject({ message: 42 }), { message: "42" }],
    ["fails with a bare text", () => Promise.reject("desconectado"), { message: "Se ha perdido la conexión. Vuelve a iniciar sesión." }],
    ["fails with an empty message", () => Promise.reject(new Error("")), { message: "Se ha perdido la conexión. Vuelve a iniciar sesión." }],
    ["fails with nothing", () => Promise.reject(undefined), { message: "Se ha perdido la conexión. Vuelve a iniciar sesión." }],
  ])("ends the check when the retried login %s", async (_, retried, expected) => {
    const { login } = factorLogin(retried, async () => ({ proof: PROOF }));
    await flush();
    await expect(submitFactor("verify", "123456")).resolves.toBeUndefined();
    expect(login.settled).toBe(true);
    expect(login.error).toBeInstanceOf(Error);
    expect({ ...(login.error as object), message: (login.error as Error).message }).toEqual(expected);
    expect(currentChallenge()).toBeNull();
  });
});

describe("cancelFactor", () => {
  it("ends the wait with the cancel message and lets a new login start", async () => {
    const { login } = factorLogin(() => loggedIn, vi.fn());
    await flush();
    cancelFactor();
    await flush();
    expect((login.error as Error).message).toBe("Comprobación cancelada. Puedes volver a iniciar sesión.");
    expect(currentChallenge()).toBeNull();
    await expect(loginWithSecondFactor(async () => loggedIn, vi.fn())).resolves.toBe(loggedIn);
  });

  it("turns a code check that answers after the cancel into the form's cancel message", async () => {
    const check = deferred<unknown>();
    const { attempt } = factorLogin(() => loggedIn, () => check.promise);
    await flush();
    const submitted = submitFactor("verify", "123456");
    cancelFactor();
    check.resolve({ proof: PROOF });
    await expect(submitted).rejects.toThrow("La comprobación se ha cancelado.");
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it("drops a retried login that answers after the cancel, leaving a newer check alone", async () => {
    const retried = deferred<unknown>();
    const { login } = factorLogin(() => retried.promise, async () => ({ proof: PROOF }));
    await flush();
    const submitted = submitFactor("verify", "123456");
    await flush();
    cancelFactor();
    const newer = factorLogin(() => loggedIn, vi.fn());
    await flush();
    retried.resolve(loggedIn);
    await expect(submitted).resolves.toBeUndefined();
    expect((login.error as Error).message).toBe("Comprobación cancelada. Puedes volver a iniciar sesión.");
    expect(newer.login.settled).toBe(false);
    expect(currentChallenge()).not.toBeNull();
  });
});
