import { describe, expect, it } from "vitest";
import { isValidChallenge, readSecondFactorRequirement } from "./challenge";
import { challenge } from "./fixtures";

describe("isValidChallenge", () => {
  const { purpose: _, ...withoutPurpose } = challenge();
  it.each<[string, unknown, boolean]>([
    ["a complete challenge", challenge(), true],
    ["purpose enable", challenge({ purpose: "enable" }), true],
    ["purpose disable", challenge({ purpose: "disable" }), true],
    ["an empty e-mail text", challenge({ email: "" }), true],
    ["negative and fractional times", challenge({ expiresAt: -1.5, resendAt: 0, serverTime: 2.25 }), true],
    ["an upper-case id", challenge({ id: "0123456789ABCDEF0123456789abcdef" }), false],
    ["an id of 31 characters", challenge({ id: "0123456789abcdef0123456789abcde" }), false],
    ["an id of 33 characters", challenge({ id: "0123456789abcdef0123456789abcdef0" }), false],
    ["an id with a trailing line break", challenge({ id: "0123456789abcdef0123456789abcde\n" }), false],
    ["an id with a letter past f", challenge({ id: "0123456789abcdef0123456789abcdeg" }), false],
    ["a token of 63 characters", challenge({ token: "f".repeat(63) }), false],
    ["an upper-case token", challenge({ token: "F".repeat(64) }), false],
    ["an e-mail that is not a text", challenge({ email: null }), false],
    ["no purpose", withoutPurpose, false],
    ["another purpose", challenge({ purpose: "Login" }), false],
    ["a time written as text", challenge({ expiresAt: "1700000600" }), false],
    ["an infinite time", challenge({ resendAt: Infinity }), false],
    ["a time that is not a number", challenge({ serverTime: Number.NaN }), false],
    ["no time", challenge({ serverTime: undefined }), false],
    ["null", null, false],
    ["a text", "0123456789abcdef0123456789abcdef", false],
    ["an array", [], false],
  ])("%s", (_, value, valid) => {
    expect(isValidChallenge(value)).toBe(valid);
  });
});

describe("readSecondFactorRequirement", () => {
  it.each<[string, unknown, unknown]>([
    ["a logged-in answer", { user: { name: "Ana" } }, null],
    ["a password reset", { passwordResetRequired: true, resetUrl: null }, null],
    ["no object", "secondFactorRequired", null],
    ["a request flag that is false", { secondFactorRequired: false, challenge: "none" }, null],
    ["data without the flag", { data: { challenge: challenge() } }, null],
    [
      "a request at the top level",
      { secondFactorRequired: true, challenge: challenge(), delivery: "sent" },
      { challenge: challenge(), delivery: "sent" },
    ],
    [
      "a request under data only",
      { data: { secondFactorRequired: true, challenge: challenge(), delivery: "retry_available" } },
      { challenge: challenge(), delivery: "retry_available" },
    ],
    [
      "a delivery that is not a text",
      { secondFactorRequired: true, challenge: challenge(), delivery: 3 },
      { challenge: challenge(), delivery: undefined },
    ],
  ])("%s", (_, answer, expected) => {
    expect(readSecondFactorRequirement(answer)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ["an upper-case id", { secondFactorRequired: true, challenge: challenge({ id: "A".repeat(32) }) }],
    ["no challenge", { secondFactorRequired: true }],
    ["a broken challenge under data", { data: { secondFactorRequired: true, challenge: challenge({ purpose: undefined }) } }],
  ])("refuses a request with %s", (_, answer) => {
    expect(() => readSecondFactorRequirement(answer)).toThrow(
      "La solicitud de seguridad no es válida. Vuelve a iniciar sesión.",
    );
  });
});
