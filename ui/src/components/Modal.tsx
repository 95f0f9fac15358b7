import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";

// A native modal dialog. Escape and the backdrop ask the owner to close; whether it closes is
// the owner's decision.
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

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) {
      element.showModal();
    }
    return () => element?.close();
  }, []);

  return (
    <dialog
      ref={dialog}
      className="modal"
      aria-labelledby="modal-title"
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
      onClick={(event) => {
        if (event.target === event.currentTarget) {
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
