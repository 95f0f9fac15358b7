import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { isBackdropClick, useFocusKeptInside } from "./dialogFocus";

// A native modal dialog. Escape and the backdrop ask the owner to close; whether it closes is
// the owner's decision: the dialog stays shown for as long as it is mounted.
export function Modal({
  title,
  children,
  onClose,
}: {
  title: string;
  children: ReactNode;
  onClose: () => void;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const mounted = useRef(false);

  useEffect(() => {
    const element = dialog.current;
    mounted.current = true;
    if (element && !element.open) {
      element.showModal();
    }
    return () => {
      mounted.current = false;
      element?.close();
    };
  }, []);

  useFocusKeptInside(dialog);

  return (
    <dialog
      ref={dialog}
      className="modal"
      aria-labelledby="modal-title"
      tabIndex={-1}
      onKeyDown={(event) => {
        // Handled on the key itself, so the browser's own close request never runs.
        if (event.key === "Escape") {
          event.preventDefault();
          onClose();
        }
      }}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
      onClose={(event) => {
        // The browser closed it on its own (Escape pressed again and again): the owner still
        // holds it open, so it is shown again.
        const element = event.currentTarget;
        if (mounted.current && element.isConnected && !element.open) {
          element.showModal();
        }
      }}
      onClick={(event) => {
        if (isBackdropClick(event)) {
          onClose();
        }
      }}
    >
      <div className="modal-top">
        <span className="eyebrow">HALVOREN SUITE</span>
        <button type="button" className="icon-button" aria-label="Cerrar" onClick={onClose}>
          <X size={19} />
        </button>
      </div>
      <h2 id="modal-title">{title}</h2>
      {children}
    </dialog>
  );
}
