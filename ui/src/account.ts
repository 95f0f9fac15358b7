import { SITE_ORIGIN } from "./product";
import type { BillingOverview } from "./useAccount";

export const MAX_EMAIL_LENGTH = 254;
export const MAX_PASSWORD_LENGTH = 4096;

// Read by the service's own text, so a map: a state such as "__proto__" finds nothing here.
export const BILLING_STATE_LABELS: ReadonlyMap<string, string> = new Map([
  ["active", "Activa"],
  ["free", "Free activo"],
  ["managed", "Gestión externa"],
  ["trialing", "Periodo de prueba"],
  ["past_due", "Pago pendiente"],
  ["cancelled", "Cancelada"],
  ["legacy", "Contrato anterior"],
  ["incomplete", "Pendiente de completar"],
]);

// The badge of the billing state: its label, else the state's own text.
export function billingStateLabel(billing: BillingOverview | null): string {
  if (!billing) {
    return "Sin consultar";
  }
  const state = billing.state ?? "";
  return BILLING_STATE_LABELS.get(state) ?? state;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null;

const TOO_MANY = "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo.";
const BAD_CREDENTIALS = "El email o la contraseña no son correctos. Revisa tus credenciales.";

// The login form's text for a refused sign-in.
export function loginErrorMessage(rejection: unknown, fallback = "No hemos podido iniciar sesión."): string {
  const o = isObject(rejection) ? rejection : {};
  const nested = (key: string) => (isObject(o[key]) ? (o[key] as Record<string, unknown>).error : undefined);
  const code = [nested("data"), nested("body"), o.code, o.error].find((value) => value !== undefined);
  // Only a scalar code can name a rule; anything else could not even be made a text safely.
  const c = ["string", "number", "boolean"].includes(typeof code) ? String(code) : "";
  const t = typeof o.message === "string" ? o.message : typeof rejection === "string" ? rejection : "";

  if (c === "too_many_attempts" || o.status === 429 || /too many (?:login )?attempts/i.test(t)) {
    return TOO_MANY;
  }
  if (
    ["invalid_credentials", "credentials_invalid", "invalid_login"].includes(c) ||
    /invalid credentials|invalid email or password|email or password is incorrect/i.test(t)
  ) {
    return BAD_CREDENTIALS;
  }
  if (c === "captcha_invalid") {
    return "El resultado del captcha no es correcto. Revisa la suma e inténtalo de nuevo.";
  }
  if (c === "captcha_expired") {
    return "El captcha ha caducado. Resuelve la nueva suma para continuar.";
  }
  if (c === "captcha_required" || /security challenge|captcha_required/i.test(t)) {
    return "Resuelve el captcha para continuar.";
  }
  return t !== "" ? t : fallback;
}

export function planName(billing: BillingOverview): string {
  if (billing.managed_contract?.active) {
    return "Business";
  }
  const planId = billing.effective_plan || billing.economic_plan;
  const named = planId ? billing.plans.find((plan) => plan.version_id === planId)?.name : undefined;
  if (named) {
    return named;
  }
  if (billing.state === "free") {
    return "Free";
  }
  if (planId === "legacy") {
    return "Contrato anterior";
  }
  return planId || "No disponible";
}

const creditsFormat = new Intl.NumberFormat("es-ES", { maximumFractionDigits: 4 });

// The company's balance as the service reports it; none rather than a made-up zero.
export function creditsText(billing: BillingOverview | null): string | null {
  const credits = billing?.credits;
  const balance = credits?.wallet?.balance_raw;
  if (credits?.wallet_state !== "observed_raw" || balance === undefined) {
    return null;
  }
  return creditsFormat.format(balance);
}

export function planLink(companyId: number | null): string {
  return `${SITE_ORIGIN}/dashboard/plan${companyId !== null ? `?company=${companyId}` : ""}`;
}

// What the login form reads of a login answer: the reset request and its address, when a text.
export interface LoginAnswer {
  passwordResetRequired: boolean;
  resetUrl?: string;
}

export function readLoginAnswer(answer: unknown): LoginAnswer {
  const o = isObject(answer) ? answer : {};
  return {
    passwordResetRequired: Boolean(o.passwordResetRequired),
    ...(typeof o.resetUrl === "string" && o.resetUrl !== "" ? { resetUrl: o.resetUrl } : {}),
  };
}

// The service's captcha of a refused login, passed on untouched by the native side; one without
// a question in text cannot be answered and counts as none.
export interface Captcha {
  token: string | null;
  question: string;
}

export function readCaptcha(rejection: unknown): Captcha | undefined {
  const captcha = isObject(rejection) ? rejection.captcha : undefined;
  if (!isObject(captcha) || typeof captcha.question !== "string") {
    return undefined;
  }
  return { token: typeof captcha.token === "string" ? captcha.token : null, question: captcha.question };
}
