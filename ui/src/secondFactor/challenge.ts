import { INVALID_REQUEST } from "./messages";
import type { SecondFactorChallenge, SecondFactorRequirement } from "./types";

const ID = /^[0-9a-f]{32}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const PURPOSES: readonly unknown[] = ["login", "enable", "disable"];

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null;

const isHex64 = (value: unknown): value is string => typeof value === "string" && HEX64.test(value);

export function isValidChallenge(value: unknown): value is SecondFactorChallenge {
  return (
    isRecord(value) &&
    typeof value.id === "string" &&
    ID.test(value.id) &&
    isHex64(value.token) &&
    typeof value.email === "string" &&
    Number.isFinite(value.expiresAt) &&
    Number.isFinite(value.resendAt) &&
    Number.isFinite(value.serverTime) &&
    PURPOSES.includes(value.purpose)
  );
}

// The proof of a checked code has the same form as a challenge's token.
export const isValidProof = isHex64;

export const textOrAbsent = (value: unknown): string | undefined =>
  typeof value === "string" ? value : undefined;

// The second-factor request in a login answer, at its top level or under `data`; null when
// the answer asks for none.
export function readSecondFactorRequirement(answer: unknown): SecondFactorRequirement | null {
  if (!isRecord(answer)) {
    return null;
  }
  const holder = answer.secondFactorRequired
    ? answer
    : isRecord(answer.data) && answer.data.secondFactorRequired
      ? answer.data
      : null;
  if (!holder) {
    return null;
  }
  if (!isValidChallenge(holder.challenge)) {
    throw new Error(INVALID_REQUEST);
  }
  return { challenge: holder.challenge, delivery: textOrAbsent(holder.delivery) };
}
