import { useEffect, useId, useRef, useState, type CSSProperties, type FormEvent } from "react";
import { isRecord } from "./challenge";
import { CANNOT_COMPLETE } from "./messages";
import type { SecondFactorChallenge } from "./types";

export interface SecondFactorFormProps {
  challenge: SecondFactorChallenge;
  receivedAt: number;
  delivery?: string;
  onVerify: (code: string) => Promise<unknown>;
  onResend: () => Promise<unknown>;
  onCancel: () => void;
  submitLabel?: string;
}

const TICK_MILLISECONDS = 250;

const button: CSSProperties = {
  padding: "11px 16px",
  borderRadius: 7,
  border: "1px solid #8885",
  font: "inherit",
};
const submitButton = (disabled: boolean): CSSProperties => ({
  ...button,
  background: "#1749b5",
  color: "#fff",
  opacity: disabled ? 0.6 : 1,
});
const cancelButton: CSSProperties = { ...button, border: "none" };
const alert: CSSProperties = {
  color: "#fff",
  background: "#8b1e2d",
  padding: 14,
  borderRadius: 12,
  margin: 0,
};
const field: CSSProperties = {
  border: "1px solid #8887",
  borderRadius: 7,
  background: "transparent",
  textAlign: "center",
  fontSize: 24,
  letterSpacing: "0.38em",
  padding: "10px 12px",
};

// Whole seconds left, from differences of the service's own times only, so the page's clock
// and the service's need not agree.
function secondsLeft(until: number, serverTime: number, elapsed: number): number {
  return Math.max(0, Math.ceil(until - serverTime - elapsed));
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

function rejectionText(reason: unknown): string {
  if (typeof reason === "string") {
    return reason || CANNOT_COMPLETE;
  }
  if (isRecord(reason) && "message" in reason && reason.message != null) {
    return String(reason.message) || CANNOT_COMPLETE;
  }
  return CANNOT_COMPLETE;
}

export function SecondFactorForm({
  challenge,
  receivedAt,
  delivery,
  onVerify,
  onResend,
  onCancel,
  submitLabel = "Verificar código",
}: SecondFactorFormProps) {
  const [code, setCode] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // The state flag lags a render behind; two quick presses must still run one action.
  const running = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const section = useRef<HTMLElement>(null);
  const fieldId = useId();

  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), TICK_MILLISECONDS);
    return () => window.clearInterval(timer);
  }, []);

  // On appearance, and after each check or resend: the field was disabled meanwhile and its
  // focus went to the dialog.
  useEffect(() => {
    if (!busy && !section.current?.contains(document.activeElement)) {
      input.current?.focus();
    }
  }, [busy]);

  const elapsed = Math.max(0, (now - receivedAt) / 1000);
  const remaining = secondsLeft(challenge.expiresAt, challenge.serverTime, elapsed);
  const resendWait = secondsLeft(challenge.resendAt, challenge.serverTime, elapsed);
  const complete = /^\d{6}$/.test(code);

  async function run(action: () => Promise<unknown>, after?: () => void) {
    if (running.current) {
      return;
    }
    running.current = true;
    setBusy(true);
    setError("");
    try {
      await action();
      after?.();
    } catch (reason) {
      setError(rejectionText(reason));
    } finally {
      running.current = false;
      setBusy(false);
    }
  }

  function verify(event: FormEvent) {
    event.preventDefault();
    // Enter in the field submits even where the button is disabled.
    if (complete && remaining > 0) {
      void run(() => onVerify(code));
    }
  }

  function resend() {
    if (resendWait === 0) {
      void run(onResend, () => setCode(""));
    }
  }

  return (
    <section ref={section} aria-label="Verificación en dos pasos" style={{ display: "grid", gap: 16, width: "100%" }}>
      <p>
        Introduce el código enviado a <strong>{challenge.email}</strong>.
      </p>
      <p style={{ fontSize: 13, opacity: 0.75 }}>Usa el código del último envío solicitado.</p>
      <form onSubmit={verify} style={{ display: "grid", gap: 14 }}>
        <label htmlFor={fieldId}>Código de seis dígitos</label>
        <input
          ref={input}
          id={fieldId}
          value={code}
          onChange={(event) => setCode(event.target.value.replace(/\D/g, "").slice(0, 6))}
          inputMode="numeric"
          autoComplete="one-time-code"
          pattern="[0-9]{6}"
          maxLength={6}
          required
          disabled={busy}
          placeholder="000000"
          style={field}
        />
        <p role="timer">
          {remaining > 0
            ? `El código caduca en ${twoDigits(Math.floor(remaining / 60))}:${twoDigits(remaining % 60)}`
            : "El código ha caducado. Solicita uno nuevo."}
        </p>
        {delivery === "retry_available" && (
          <p role="alert" style={alert}>
            No se ha podido completar el envío. Pulsa «Reenviar código».
          </p>
        )}
        {error && (
          <p role="alert" style={alert}>
            {error}
          </p>
        )}
        <button
          type="submit"
          className="primary"
          disabled={busy || !complete || remaining === 0}
          style={submitButton(busy || !complete || remaining === 0)}
        >
          {busy ? "Comprobando…" : submitLabel}
        </button>
      </form>
      <button type="button" onClick={resend} disabled={busy || resendWait > 0} style={button}>
        {resendWait > 0 ? `Reenviar código (${resendWait}s)` : "Reenviar código"}
      </button>
      <button type="button" onClick={onCancel} disabled={busy} style={cancelButton}>
        Cancelar
      </button>
    </section>
  );
}
