import type { Application, Release, Snapshot } from "./types";

export const GENERIC_FAILURE = "No se pudo completar la operación. Inténtalo de nuevo.";
export const BRAND_MARK = "/brand/mark.svg";

// The text to show for any rejection or thrown value.
export function errorMessage(error: unknown): string {
  if (typeof error === "string") {
    return error;
  }
  if ((typeof error === "object" || typeof error === "function") && error !== null && "message" in error) {
    try {
      return String((error as { message: unknown }).message);
    } catch {
      // A message that cannot become a text (an object without a usable toString).
      return GENERIC_FAILURE;
    }
  }
  return GENERIC_FAILURE;
}

const CORE = /^\d+\.\d+\.\d+$/;
const NUMERIC = /^\d+$/;

// Compares two runs of decimal digits as whole numbers of any size.
function compareDigits(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, "");
  const y = b.replace(/^0+(?=\d)/, "");
  if (x.length !== y.length) {
    return x.length < y.length ? -1 : 1;
  }
  return x === y ? 0 : x < y ? -1 : 1;
}

function compareIdentifiers(a: string, b: string): number {
  const aNumeric = NUMERIC.test(a);
  const bNumeric = NUMERIC.test(b);
  if (aNumeric && bNumeric) {
    return compareDigits(a, b);
  }
  if (aNumeric !== bNumeric) {
    return aNumeric ? -1 : 1;
  }
  return a < b ? -1 : 1;
}

function split(version: string): { core: string; pre: string | undefined } {
  const plus = version.indexOf("+");
  const text = plus === -1 ? version : version.slice(0, plus);
  const dash = text.indexOf("-");
  return dash === -1
    ? { core: text, pre: undefined }
    : { core: text.slice(0, dash), pre: text.slice(dash + 1) };
}

// Semantic Versioning precedence: 1 when a ranks above b, -1 below, 0 when equal or when either
// is not a version. Build metadata is ignored.
export function compareVersions(a: string, b: string): number {
  const x = split(a);
  const y = split(b);
  if (!CORE.test(x.core) || !CORE.test(y.core)) {
    return 0;
  }
  const xs = x.core.split(".");
  const ys = y.core.split(".");
  for (let i = 0; i < 3; i++) {
    const order = compareDigits(xs[i], ys[i]);
    if (order !== 0) {
      return order;
    }
  }
  if (x.pre === y.pre) {
    return 0;
  }
  if (!x.pre) {
    return 1;
  }
  if (!y.pre) {
    return -1;
  }
  const xp = x.pre.split(".");
  const yp = y.pre.split(".");
  for (let i = 0; i < Math.max(xp.length, yp.length); i++) {
    if (i >= xp.length) {
      return -1;
    }
    if (i >= yp.length) {
      return 1;
    }
    // Identifiers equal in rank ("01" and "1") are skipped like equal texts.
    const order = xp[i] === yp[i] ? 0 : compareIdentifiers(xp[i], yp[i]);
    if (order !== 0) {
      return order;
    }
  }
  return 0;
}

// The release the user would get: of their channel, with a package for this platform, highest
// version first; of equal versions the one listed first.
export function latestRelease(app: Application, snapshot: Snapshot): Release | undefined {
  const beta = snapshot.settings.channel === "beta";
  const fitting = (app.releases ?? []).filter(
    (release) =>
      (beta || release.channel === "stable") &&
      Object.prototype.hasOwnProperty.call(release.packages ?? {}, snapshot.platform),
  );
  return fitting.sort((a, b) => compareVersions(b.version, a.version))[0];
}

export function hasUpdate(app: Application, snapshot: Snapshot): boolean {
  const installation = snapshot.installations.find((entry) => entry.appId === app.id);
  if (!installation || app.status !== "published") {
    return false;
  }
  const release = latestRelease(app, snapshot);
  if (!release) {
    return false;
  }
  return !installation.version || compareVersions(release.version, installation.version) === 1;
}

// Groups thousands with "." only from five digits on, as Spanish writes numbers.
function groupSpanish(digits: string): string {
  return digits.length < 5 ? digits : digits.replace(/\B(?=(\d{3})+(?!\d))/g, ".");
}

// Decimal sizes: MB below 10^9 bytes, GB from there, at most one decimal, rounded half away
// from zero, with a decimal comma.
export function formatSize(bytes: number): string {
  const [unit, tenth] = Math.abs(bytes) < 1e9 ? [" MB", 1e5] : [" GB", 1e8];
  const tenths = Math.sign(bytes) * Math.round(Math.abs(bytes) / tenth);
  const whole = Math.trunc(Math.abs(tenths) / 10);
  const decimal = Math.abs(tenths) % 10;
  const sign = tenths < 0 ? "-" : "";
  return `${sign}${groupSpanish(String(whole))}${decimal ? `,${decimal}` : ""}${unit}`;
}

export function iconSource(icon: string): string {
  return icon.startsWith("/apps/") || icon.startsWith("https://") ? icon : BRAND_MARK;
}

export function packageSize(release: Release, snapshot: Snapshot): number {
  return release.packages[snapshot.platform]?.size ?? 0;
}
