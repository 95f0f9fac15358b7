import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "./commands";
import { errorMessage } from "./helpers";
import { inHost } from "./host";

export interface Company {
  idcompany: number;
  // Absent when the service sent none, or something that is not a text.
  name?: string;
}

export interface User {
  name: string;
  email?: string;
}

export interface Profile {
  user: User | null;
  companies: Company[];
  warning: string | null;
}

export interface Plan {
  version_id?: string;
  name?: string;
}

export interface BillingOverview {
  state?: string;
  managed_contract?: { active: boolean };
  effective_plan?: string;
  economic_plan?: string;
  plans: Plan[];
  credits?: { wallet?: { balance_raw?: number }; wallet_state?: string };
  // Whole seconds since 1970.
  paid_until?: number;
}

export interface Account {
  profile: Profile | null;
  billing: BillingOverview | null;
  error: string;
  billingError: string;
  loading: boolean;
  detailsLoading: boolean;
  syncedAt: Date | null;
  refresh: () => Promise<Profile | null>;
  refreshDetails: () => Promise<void>;
  signOut: () => Promise<void>;
}

export type SelectCompany = (companyId: number | null) => Promise<void>;

// The service's profile and billing answers reach the page as it sent them. They are narrowed
// here, once, to what the views read: a text that is not a text counts as absent, a list that is
// not an array as empty (its entries that are not objects are skipped), a number that is not
// finite as absent.

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

const finite = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

const objects = (value: unknown): Fields[] => (Array.isArray(value) ? value.filter(isObject) : []);

// Fields whose value is undefined are left out, so an absent field stays absent.
function defined<T extends object>(fields: T): T {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined)) as T;
}

// A company number is a whole number or its digits as text; a company without one cannot be
// chosen and is skipped.
function companyNumber(value: unknown): number | undefined {
  const number = typeof value === "string" && /^\d+$/.test(value) ? Number(value) : value;
  return typeof number === "number" && Number.isInteger(number) && number >= 0 ? number : undefined;
}

export function companiesOf(value: unknown): Company[] {
  return objects(value).flatMap((entry) => {
    const idcompany = companyNumber(entry.idcompany);
    return idcompany === undefined ? [] : [defined({ idcompany, name: text(entry.name) })];
  });
}

function readUser(value: unknown): User | null {
  if (!isObject(value)) {
    return null;
  }
  return defined({ name: text(value.name) ?? "", email: text(value.email) });
}

export function readProfile(answer: unknown): Profile {
  const fields = isObject(answer) ? answer : {};
  return {
    user: readUser(fields.user),
    companies: companiesOf(fields.companies),
    warning: text(fields.warning) ?? null,
  };
}

// The service's raw balance, a number or a decimal text; a blank text is no balance, not zero.
function balance(value: unknown): number | undefined {
  if (typeof value === "string" && value.trim() !== "") {
    return finite(Number(value));
  }
  return finite(value);
}

// Seconds that make a date the page can show.
const LAST_DATE_SECONDS = 8.64e12;

function seconds(value: unknown): number | undefined {
  const given = finite(value);
  return given !== undefined && Math.abs(given) <= LAST_DATE_SECONDS ? given : undefined;
}

export function readBillingOverview(answer: unknown): BillingOverview {
  const fields = isObject(answer) ? answer : {};
  const contract = isObject(fields.managed_contract) ? fields.managed_contract : undefined;
  const credits = isObject(fields.credits) ? fields.credits : undefined;
  const wallet = credits && isObject(credits.wallet) ? credits.wallet : undefined;
  return defined({
    state: text(fields.state),
    managed_contract: contract && { active: contract.active === true },
    effective_plan: text(fields.effective_plan),
    economic_plan: text(fields.economic_plan),
    plans: objects(fields.plans).map((plan) =>
      defined({ version_id: text(plan.version_id), name: text(plan.name) }),
    ),
    credits:
      credits &&
      defined({
        wallet: wallet && defined({ balance_raw: balance(wallet.balance_raw) }),
        wallet_state: text(credits.wallet_state),
      }),
    paid_until: seconds(fields.paid_until),
  });
}

// The company to keep after a new profile: the current one while it is listed, else the only
// one, else none.
export function chooseCompany(companies: Company[], current: number | null): number | null {
  if (current !== null && companies.some((company) => company.idcompany === current)) {
    return current;
  }
  return companies.length === 1 ? companies[0].idcompany : null;
}

const statusOf = (error: unknown): unknown =>
  typeof error === "object" && error !== null ? (error as { status?: unknown }).status : undefined;

export function useAccount(companyId: number | null, selectCompany: SelectCompany): Account {
  const [profile, setProfile] = useState<Profile | null>(null);
  const [billing, setBilling] = useState<BillingOverview | null>(null);
  const [error, setError] = useState("");
  const [billingError, setBillingError] = useState("");
  const [loading, setLoading] = useState(false);
  const [detailsLoading, setDetailsLoading] = useState(false);
  const [syncedAt, setSyncedAt] = useState<Date | null>(null);
  // Each new billing request, failed refresh and sign-out makes answers under way stale.
  const requests = useRef(0);
  const refreshedOnce = useRef(false);
  const company = useRef(companyId);
  company.current = companyId;

  const refresh = useCallback(async () => {
    setLoading(true);
    setError("");
    try {
      const next = readProfile(await callCommand("restore_session"));
      setProfile(next);
      const chosen = chooseCompany(next.companies, company.current);
      if (chosen !== company.current) {
        await selectCompany(chosen);
      }
      return next;
    } catch (failure) {
      requests.current += 1;
      setBilling(null);
      setSyncedAt(null);
      setDetailsLoading(false);
      setError(errorMessage(failure));
      if (statusOf(failure) === 401) {
        setProfile(null);
      }
      return null;
    } finally {
      setLoading(false);
    }
  }, [selectCompany]);

  const user = profile?.user ?? null;
  const refreshDetails = useCallback(async () => {
    const request = ++requests.current;
    setBilling(null);
    setBillingError("");
    setSyncedAt(null);
    setDetailsLoading(false);
    if (companyId === null || !user) {
      return;
    }
    setDetailsLoading(true);
    try {
      const overview = readBillingOverview(await callCommand("account_details", { companyId }));
      if (request === requests.current) {
        setBilling(overview);
        setSyncedAt(new Date());
      }
    } catch (failure) {
      if (request === requests.current) {
        setBillingError(errorMessage(failure));
      }
    } finally {
      if (request === requests.current) {
        setDetailsLoading(false);
      }
    }
  }, [companyId, user]);

  const signOut = useCallback(async () => {
    requests.current += 1;
    setLoading(true);
    setDetailsLoading(false);
    try {
      await callCommand("logout");
    } finally {
      setProfile(null);
      setBilling(null);
      setSyncedAt(null);
      setLoading(false);
      await selectCompany(null);
    }
  }, [selectCompany]);

  useEffect(() => {
    if (inHost && !refreshedOnce.current) {
      refreshedOnce.current = true;
      void refresh();
    }
  }, [refresh]);

  return { profile, billing, error, billingError, loading, detailsLoading, syncedAt, refresh, refreshDetails, signOut };
}
