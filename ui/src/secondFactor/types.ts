// The service's second-factor records as the page reads them.

export type FactorPurpose = "login" | "enable" | "disable";

export interface SecondFactorChallenge {
  id: string;
  token: string;
  // The address the code went to, shown to the user.
  email: string;
  // Seconds on the service's clock: only their differences are used.
  expiresAt: number;
  resendAt: number;
  serverTime: number;
  purpose: FactorPurpose;
}

export interface PendingChallenge {
  challenge: SecondFactorChallenge;
  // The service's word on the e-mail; only "retry_available" (not sent) means anything.
  delivery?: string;
  // The page's clock, in milliseconds, when the challenge was published.
  receivedAt: number;
}

export interface SecondFactorRequirement {
  challenge: SecondFactorChallenge;
  delivery?: string;
}

export type FactorAction = "verify" | "resend";

export interface FactorBody {
  id: string;
  token: string;
  code?: string;
}

// The service's answer to a code check or a new sending, as read here.
export interface FactorResult {
  ok?: boolean;
  message?: string;
  challenge?: unknown;
  delivery?: unknown;
  proof?: unknown;
}

// Sends a factor request to the service: the `email_factor` command.
export type FactorTransport = (action: FactorAction, body: FactorBody) => Promise<unknown>;

// One login: without a proof first, then with the proof of a checked code.
export type LoginAttempt<T> = (proof?: string) => Promise<T>;
