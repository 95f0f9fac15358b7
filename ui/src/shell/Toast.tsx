import { Check, CircleHelp, X } from "lucide-react";

export interface ToastMessage {
  message: string;
  error: boolean;
  id: number;
}

export const TOAST_MILLISECONDS = 7000;

export function Toast({ toast, onClose }: { toast: ToastMessage; onClose: () => void }) {
  return (
    <div className={toast.error ? "toast error" : "toast"} role={toast.error ? "alert" : "status"}>
      {toast.error ? <CircleHelp size={19} /> : <Check size={19} />}
      <span>{toast.message}</span>
      <button type="button" aria-label="Cerrar notificación" onClick={onClose}>
        <X size={17} />
      </button>
    </div>
  );
}
