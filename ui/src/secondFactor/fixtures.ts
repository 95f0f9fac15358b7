import type { SecondFactorChallenge } from "./types";

// Service times far from the page's clock: only their differences may count.
export const SERVER_NOW = 1_700_000_000;

export function challenge(fields: Partial<Record<keyof SecondFactorChallenge, unknown>> = {}): SecondFactorChallenge {
  return {
    id: "0123456789abcdef0123456789abcdef",
    token: "f".repeat(64),
    email: "ana@example.com",
    expiresAt: SERVER_NOW + 600,
    resendAt: SERVER_NOW + 30,
    serverTime: SERVER_NOW,
    purpose: "login",
    ...fields,
  } as SecondFactorChallenge;
}

export const PROOF = "0a".repeat(32);

// A promise's outcome, readable without awaiting it; also keeps a rejection from going unhandled.
export function outcome<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
