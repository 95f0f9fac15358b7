import { isRecord, isValidChallenge, isValidProof, readSecondFactorRequirement, textOrAbsent } from "./challenge";
import {
  ALREADY_PENDING,
  CANCELLED_BY_USER,
  CANNOT_CHECK,
  CANNOT_CHECK_TRY_AGAIN,
  CHALLENGE_CHANGED,
  CHECK_CANCELLED,
  CONNECTION_LOST,
  NO_PROOF,
  RESEND_FAILED,
  SIGN_IN_AGAIN,
} from "./messages";
import type {
  FactorAction,
  FactorBody,
  FactorTransport,
  LoginAttempt,
  PendingChallenge,
  SecondFactorRequirement,
} from "./types";

export interface PendingFactorOperation {
  retry: (proof: string) => Promise<unknown>;
  transport: FactorTransport;
  resolve: (answer: unknown) => void;
  reject: (reason: unknown) => void;
}

// One store per page, outside the view tree: the login form and the dialog meet only here.
const listeners = new Set<() => void>();
let shown: PendingChallenge | null = null;
let operation: PendingFactorOperation | null = null;

export function subscribeChallenge(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function currentChallenge(): PendingChallenge | null {
  return shown;
}

// Rendering outside a browser never shows a challenge.
export function serverChallenge(): PendingChallenge | null {
  return null;
}

export function publishChallenge(value: PendingChallenge | null): void {
  shown = value;
  for (const listener of [...listeners]) {
    listener();
  }
}

export function awaitSecondFactor(
  requirement: SecondFactorRequirement,
  retry: (proof: string) => Promise<unknown>,
  transport: FactorTransport,
): Promise<unknown> {
  if (operation) {
    throw new Error(ALREADY_PENDING);
  }
  return new Promise((resolve, reject) => {
    operation = { retry, transport, resolve, reject };
    publishChallenge({ ...requirement, receivedAt: Date.now() });
  });
}

// Runs a login; when the service asks for a second factor, the answer is the one of the login
// retried with the proof, once the dialog has checked the code.
export async function loginWithSecondFactor<T>(
  attempt: LoginAttempt<T>,
  transport: FactorTransport,
): Promise<T> {
  const answer = await attempt();
  const requirement = readSecondFactorRequirement(answer);
  if (!requirement) {
    return answer;
  }
  const retry = async (proof: string) => {
    const next = await attempt(proof);
    if (readSecondFactorRequirement(next)) {
      throw new Error(CHALLENGE_CHANGED);
    }
    return next;
  };
  return (await awaitSecondFactor(requirement, retry, transport)) as T;
}

// The retried login's failure as the login form gets it: its own text, and the status and
// captcha the form reads to pick its message and show a new captcha.
function retryFailure(failure: unknown): Error {
  const message = isRecord(failure) && "message" in failure && failure.message != null ? String(failure.message) : "";
  if (!message || !isRecord(failure)) {
    return new Error(CONNECTION_LOST);
  }
  const error: Error & { status?: unknown; captcha?: unknown } = new Error(message);
  if ("status" in failure) {
    error.status = failure.status;
  }
  if ("captcha" in failure) {
    error.captcha = failure.captcha;
  }
  return error;
}

function finish(current: PendingFactorOperation, settle: () => void): void {
  // Answers that arrive after a cancel belong to an operation nobody waits for.
  if (operation !== current) {
    return;
  }
  operation = null;
  publishChallenge(null);
  settle();
}

// Runs a button of the dialog. A rejection is the text the form shows; failures of the retried
// login settle the caller's wait instead.
export async function submitFactor(action: FactorAction, code = ""): Promise<void> {
  const current = operation;
  const pending = shown;
  if (!current || !pending) {
    throw new Error(SIGN_IN_AGAIN);
  }
  const { id, token } = pending.challenge;
  const body: FactorBody = action === "verify" ? { id, token, code } : { id, token };
  const result = await current.transport(action, body);
  if (operation !== current) {
    throw new Error(CHECK_CANCELLED);
  }
  if (!isRecord(result)) {
    throw new Error(CANNOT_CHECK_TRY_AGAIN);
  }
  if (result.ok === false) {
    throw new Error(typeof result.message === "string" && result.message ? result.message : CANNOT_CHECK);
  }
  if (action === "resend") {
    if (!isValidChallenge(result.challenge)) {
      throw new Error(RESEND_FAILED);
    }
    publishChallenge({ challenge: result.challenge, delivery: textOrAbsent(result.delivery), receivedAt: Date.now() });
    return;
  }
  if (!isValidProof(result.proof)) {
    throw new Error(NO_PROOF);
  }
  let answer: unknown;
  try {
    answer = await current.retry(result.proof);
  } catch (failure) {
    finish(current, () => current.reject(retryFailure(failure)));
    return;
  }
  finish(current, () => current.resolve(answer));
}

export function cancelFactor(): void {
  const current = operation;
  operation = null;
  publishChallenge(null);
  current?.reject(new Error(CANCELLED_BY_USER));
}
