import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeHost, withHost } from "./testing/fakeHost";

afterEach(() => {
  delete window.__HALVOREN_HOST__;
});

const user = { name: "Ana María López", email: "ana@empresa.com" };
const profile = (companies: unknown) => ({ user, companies, warning: null });

async function start(host: FakeHost | undefined, companyId: number | null) {
  const { useAccount } = await withHost(host, () => import("./useAccount"));
  const select = vi.fn(async (_: number | null) => undefined);
  const hook = renderHook(({ company }) => useAccount(company, select), { initialProps: { company: companyId } });
  return { ...hook, select };
}

describe("useAccount restore and company choice", () => {
  it.each([
    ["one company and none chosen selects it", [{ idcompany: 7, name: "Uno" }], null, [7]],
    ["two companies and none chosen choose nothing", [{ idcompany: 7, name: "Uno" }, { idcompany: 8, name: "Dos" }], null, []],
    ["a listed company stays (numeric text ids)", [{ idcompany: "7", name: "Uno" }, { idcompany: "8", name: "Dos" }], 8, []],
    ["an unlisted company gives way to the only one", [{ idcompany: 7, name: "Uno" }], 9, [7]],
    ["an unlisted company among several gives way to none", [{ idcompany: 7, name: "Uno" }, { idcompany: 8, name: "Dos" }], 9, [null]],
    ["companies that are not a list count as none", { nope: true }, 9, [null]],
  ])("%s", async (_, companies, current, selected) => {
    const host = new FakeHost({ restore_session: () => profile(companies) });
    const { result, select } = await start(host, current);
    await waitFor(() => expect(result.current.profile).not.toBeNull());
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(select.mock.calls.map((call) => call[0])).toEqual(selected);
    expect(host.commands()).toEqual(["restore_session"]);
  });

  it("forgets the profile on a 401 and keeps it on another failure", async () => {
    let failure: unknown = null;
    const host = new FakeHost({
      restore_session: () => {
        if (failure) throw failure;
        return profile([]);
      },
    });
    const { result } = await start(host, null);
    await waitFor(() => expect(result.current.profile?.user).toEqual(user));
    failure = { message: "No se pudo conectar con Halvoren.", status: 503, captcha: null };
    await act(() => result.current.refresh());
    expect(result.current.profile?.user).toEqual(user);
    expect(result.current.error).toBe("No se pudo conectar con Halvoren.");
    failure = { message: "Inicia sesión para consultar tu cuenta.", status: 401, captcha: null };
    await act(() => result.current.refresh());
    expect(result.current.profile).toBeNull();
    expect(result.current.error).toBe("Inicia sesión para consultar tu cuenta.");
  });

  it("asks nothing on its own outside the host", async () => {
    const { result } = await start(undefined, null);
    await act(async () => undefined);
    expect(result.current.profile).toBeNull();
    expect(result.current.loading).toBe(false);
  });
});

describe("useAccount billing overview", () => {
  it("shows only the overview of the newest company", async () => {
    const answers: Record<number, ReturnType<typeof deferred>> = { 7: deferred(), 8: deferred() };
    const host = new FakeHost({
      restore_session: () => profile([{ idcompany: 7, name: "Uno" }, { idcompany: 8, name: "Dos" }]),
      account_details: (args) => answers[args.companyId as number].promise,
    });
    const { result, rerender } = await start(host, 7);
    await waitFor(() => expect(result.current.profile).not.toBeNull());
    act(() => void result.current.refreshDetails());
    expect(result.current.detailsLoading).toBe(true);
    rerender({ company: 8 });
    act(() => void result.current.refreshDetails());
    await act(async () => answers[8].resolve({ state: "active", effective_plan: "ocho" }));
    await act(async () => answers[7].resolve({ state: "active", effective_plan: "siete" }));
    expect(result.current.billing?.effective_plan).toBe("ocho");
    expect(result.current.detailsLoading).toBe(false);
    expect(result.current.syncedAt).toBeInstanceOf(Date);
    expect(host.calls.filter((call) => call.cmd === "account_details").map((call) => call.args)).toEqual([
      { companyId: 7 },
      { companyId: 8 },
    ]);
  });

  it("drops an overview that arrives after the sign-out, and clears the company even when logout fails", async () => {
    const overview = deferred();
    const host = new FakeHost({
      restore_session: () => profile([{ idcompany: 7, name: "Uno" }]),
      account_details: () => overview.promise,
      logout: () => {
        throw { message: "No se pudo cerrar la sesión.", status: 503, captcha: null };
      },
    });
    const { result, select } = await start(host, 7);
    await waitFor(() => expect(result.current.profile).not.toBeNull());
    act(() => void result.current.refreshDetails());
    await act(() => expect(result.current.signOut()).rejects.toMatchObject({ message: "No se pudo cerrar la sesión." }));
    await act(async () => overview.resolve({ state: "active" }));
    expect(result.current.profile).toBeNull();
    expect(result.current.billing).toBeNull();
    expect(result.current.detailsLoading).toBe(false);
    expect(select).toHaveBeenLastCalledWith(null);
  });

  it("keeps the failure text of the overview and asks nothing without a company", async () => {
    const host = new FakeHost({
      restore_session: () => profile([{ idcompany: 7, name: "Uno" }, { idcompany: 8, name: "Dos" }]),
      account_details: () => {
        throw { message: "No tienes permiso para ver la facturación.", status: 403, captcha: null };
      },
    });
    const { result, rerender } = await start(host, null);
    await waitFor(() => expect(result.current.profile).not.toBeNull());
    await act(() => result.current.refreshDetails());
    expect(host.commands()).not.toContain("account_details");
    rerender({ company: 8 });
    await act(() => result.current.refreshDetails());
    expect(result.current.billingError).toBe("No tienes permiso para ver la facturación.");
    expect(result.current.billing).toBeNull();
  });
});
