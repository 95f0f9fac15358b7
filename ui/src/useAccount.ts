import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "./commands";
import { errorMessage } from "./helpers";
import { inHost } from "./host";

export interface Company {
  idcompany: number | string;
  name: string;
}

export interface Profile {
  user?: { name?: string; email?: string } | null;
  companies?: unknown;
  warning?: string | null;
}

export interface BillingOverview {
  state?: string;
  managed_contract?: { active?: boolean } | null;
  effective_plan?: string | null;
  economic_plan?: string | null;
  plans?: { version_id?: string; name?: string }[];
  credits?: { wallet?: { balance_raw?: unknown } | null; wallet_state?: string } | null;
  paid_until?: number | null;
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

// The service sends the list as it is; anything but an array counts as none.
export function companiesOf(profile: Profile | null): Company[] {
  return Array.isArray(profile?.companies) ? (profile.companies as Company[]) : [];
}

// The company to keep after a new profile: the current one while it is listed, else the only
// one, else none.
export function chooseCompany(companies: Company[], current: number | null): number | null {
  if (current !== null && companies.some((company) => Number(company.idcompany) === current)) {
    return current;
  }
  return companies.length === 1 ? Number(companies[0].idcompany) : null;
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
      const next = await callCommand<Profile>("restore_session");
      setProfile(next);
      const chosen = chooseCompany(companiesOf(next), company.current);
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
      const overview = await callCommand<BillingOverview>("account_details", { companyId });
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
