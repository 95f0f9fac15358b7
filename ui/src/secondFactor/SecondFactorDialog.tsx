import { useEffect, useId, useLayoutEffect, useRef, useSyncExternalStore, type CSSProperties } from "react";
import { useFocusKeptInside } from "../components/dialogFocus";
import { SecondFactorForm } from "./SecondFactorForm";
import { cancelFactor, currentChallenge, serverChallenge, submitFactor, subscribeChallenge } from "./store";

const dialogStyle: CSSProperties = {
  width: "min(420px, calc(100vw - 32px))",
  maxHeight: "calc(100vh - 48px)",
  overflowY: "auto",
  padding: 24,
  border: "1px solid #5773a34d",
  borderRadius: 20,
  background: "#fff",
  color: "#14213d",
  // Always a light card: its controls must not take the dark page's native colours.
  colorScheme: "light",
  boxShadow: "0 24px 80px #1027594d",
};

const verify = (code: string) => submitFactor("verify", code);
const resend = () => submitFactor("resend");

// Rendered once beside the shell; opens itself while a second-factor challenge is pending.
export function SecondFactorDialog() {
  const pending = useSyncExternalStore(subscribeChallenge, currentChallenge, serverChallenge);
  const dialog = useRef<HTMLDialogElement>(null);
  const titleId = useId();

  // Before the form's own effects, so the field it focuses is already shown.
  useLayoutEffect(() => {
    const element = dialog.current;
    if (!element) {
      return;
    }
    if (pending && !element.open) {
      element.showModal();
    } else if (!pending && element.open) {
      element.close();
    }
  }, [pending]);

  // The code field and the buttons turn disabled while a code is checked.
  useFocusKeptInside(dialog);

  // Nobody can answer a dialog that has left the page.
  useEffect(() => () => cancelFactor(), []);

  return (
    <dialog
      ref={dialog}
      aria-labelledby={titleId}
      tabIndex={-1}
      style={dialogStyle}
      onKeyDown={(event) => {
        // Handled on the key itself, so the browser's own close request never runs.
        if (event.key === "Escape") {
          event.preventDefault();
          cancelFactor();
        }
      }}
      onCancel={(event) => {
        event.preventDefault();
        cancelFactor();
      }}
      onClose={(event) => {
        // Closed by the browser with a challenge still shown: the login must not wait forever.
        if (!event.currentTarget.open && currentChallenge()) {
          cancelFactor();
        }
      }}
    >
      <h2 id={titleId} style={{ fontSize: 22, marginBottom: 20 }}>
        Verificación en dos pasos
      </h2>
      {pending && (
        <SecondFactorForm
          key={pending.challenge.id}
          challenge={pending.challenge}
          receivedAt={pending.receivedAt}
          delivery={pending.delivery}
          onVerify={verify}
          onResend={resend}
          onCancel={cancelFactor}
        />
      )}
    </dialog>
  );
}
