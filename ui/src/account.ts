import { SITE_ORIGIN } from "./product";
import type { BillingOverview } from "./useAccount";

export const MAX_EMAIL_LENGTH = 254;
export const MAX_PASSWORD_LENGTH = 4096;

export const BILLING_STATE_LABELS: Record<string, string> = {
  active: "Activa",
  free: "Free activo",
  managed: "Gestión externa",
  trialing: "Periodo de prueba",
  past_due: "Pago pendiente",
  cancelled: "Cancelada",
  legacy: "Contrato anterior",
  incomplete: "Pendiente de completar",
};

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null;

const TOO_MANY = "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo.";
const BAD_CREDENTIALS = "El email o la contraseña no son correctos. Revisa tus credenciales.";

// The login form's text for a refused sign-in.
export function loginErrorMessage(rejection: unknown, fallback = "No hemos podido iniciar sesión."): string {
  const o = isObject(rejection) ? rejection : {};
  const nested = (key: string) => (isObject(o[key]) ? (o[key] as Record<string, unknown>).error : undefined);
  const code = [nested("data"), nested("body"), o.code, o.error].find((value) => value !== undefined);
  const c = code === undefined || code === null ? "" : String(code);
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
  const named = (billing.plans ?? []).find((plan) => planId && plan.version_id === planId)?.name;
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
  if (!credits?.wallet || credits.wallet_state !== "observed_raw") {
    return null;
  }
  const raw = credits.wallet.balance_raw;
  if (raw === null || raw === undefined || (typeof raw === "string" && raw.trim() === "")) {
    return null;
  }
  const balance = Number(raw);
  return Number.isFinite(balance) ? creditsFormat.format(balance) : null;
}

export function planLink(companyId: number | null): string {
  return `${SITE_ORIGIN}/dashboard/plan${companyId !== null ? `?company=${companyId}` : ""}`;
}
