import { describe, expect, it } from "vitest";
import { creditsText, loginErrorMessage, planLink, planName } from "./account";
import { readBillingOverview } from "./useAccount";

describe("loginErrorMessage", () => {
  const TOO_MANY = "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo.";
  const BAD = "El email o la contraseña no son correctos. Revisa tus credenciales.";
  it.each([
    ["status 429", { message: "Límite", status: 429 }, TOO_MANY],
    ["a code in data", { data: { error: "too_many_attempts" } }, TOO_MANY],
    ["the text, any case", { message: "Too Many Login Attempts" }, TOO_MANY],
    ["invalid credentials in any case", { message: "INVALID Credentials for user", status: 401 }, BAD],
    ["a code in body", { body: { error: "invalid_login" } }, BAD],
    ["a text rejection", "email or password is incorrect", BAD],
    ["captcha invalid", { code: "captcha_invalid" }, "El resultado del captcha no es correcto. Revisa la suma e inténtalo de nuevo."],
    ["captcha expired", { error: "captcha_expired" }, "El captcha ha caducado. Resuelve la nueva suma para continuar."],
    ["captcha required by text", { message: "Complete the security challenge" }, "Resuelve el captcha para continuar."],
    ["data's code before the top-level one", { data: { error: "captcha_expired" }, code: "invalid_login" }, "El captcha ha caducado. Resuelve la nueva suma para continuar."],
    ["the service's own sentence", { message: "La cuenta está bloqueada.", status: 403, captcha: null }, "La cuenta está bloqueada."],
    ["nothing to read", { status: 500 }, "No hemos podido iniciar sesión."],
    ["a code that cannot become a text", { code: { toString: 1 }, message: "La cuenta está bloqueada." }, "La cuenta está bloqueada."],
    ["null", null, "No hemos podido iniciar sesión."],
  ])("%s", (_, rejection, expected) => {
    expect(loginErrorMessage(rejection)).toBe(expected);
  });

  it("falls back to the given text", () => {
    expect(loginErrorMessage({ message: 42 }, "42")).toBe("42");
  });
});

describe("planName", () => {
  const plans = [{ version_id: "pro-2024", name: "Pro" }];
  it.each([
    ["managed wins over plans", { managed_contract: { active: true }, effective_plan: "pro-2024", plans }, "Business"],
    ["the named plan", { effective_plan: "pro-2024", plans }, "Pro"],
    ["the economic plan when no effective one", { economic_plan: "pro-2024", plans }, "Pro"],
    ["free state", { state: "free", effective_plan: "free-1" }, "Free"],
    ["legacy not among plans", { effective_plan: "legacy", plans }, "Contrato anterior"],
    ["an unnamed id", { effective_plan: "team-9", plans }, "team-9"],
    ["no plan at all", { state: "active" }, "No disponible"],
  ])("%s", (_, billing, expected) => {
    expect(planName(readBillingOverview(billing))).toBe(expected);
  });
});

describe("creditsText", () => {
  const wallet = (balance_raw: unknown, wallet_state = "observed_raw") => ({ credits: { wallet: { balance_raw }, wallet_state } });
  it.each([
    ["es-ES grouping and four decimals", wallet(12345.67891), "12.345,6789"],
    ["a numeric text", wallet("1500.5"), "1500,5"],
    ["zero is a real balance", wallet(0), "0"],
    ["another wallet state", wallet(100, "estimated"), null],
    ["a missing balance is never zero", wallet(undefined), null],
    ["an empty text is never zero", wallet(""), null],
    ["not a number", wallet("mucho"), null],
    ["no wallet", { credits: { wallet_state: "observed_raw" } }, null],
    ["no overview", null, null],
  ])("%s", (_, billing, expected) => {
    expect(creditsText(billing && readBillingOverview(billing))).toBe(expected);
  });
});

it("links the plan to the chosen company", () => {
  expect(planLink(7)).toBe("https://halvoren.com/dashboard/plan?company=7");
  expect(planLink(null)).toBe("https://halvoren.com/dashboard/plan");
});
