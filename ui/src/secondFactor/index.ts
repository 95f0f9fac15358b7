export { isValidChallenge } from "./challenge";
export { loginWithSecondFactor } from "./store";
export { SecondFactorDialog } from "./SecondFactorDialog";
export { SecondFactorForm, type SecondFactorFormProps } from "./SecondFactorForm";
export type {
  FactorAction,
  FactorBody,
  FactorPurpose,
  FactorResult,
  FactorTransport,
  LoginAttempt,
  PendingChallenge,
  SecondFactorChallenge,
} from "./types";
