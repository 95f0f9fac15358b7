import { useEffect, type MouseEvent, type RefObject } from "react";

// A control that turns disabled or leaves the page drops the focus to the body, where Escape
// reaches only the dialog's cancel event, which the browser stops letting the page refuse after
// a few presses. So while a modal dialog is open the focus stays in it.
function keepFocusInside(dialog: HTMLDialogElement): void {
  if (!dialog.open || !dialog.isConnected) {
    return;
  }
  const active = document.activeElement;
  if (active instanceof HTMLElement && dialog.contains(active) && !active.matches(":disabled")) {
    return;
  }
  dialog.focus({ preventScroll: true });
}

// Checks whenever a control in the dialog turns disabled or is replaced, whoever renders it,
// and whenever the focus leaves the dialog for nowhere. The dialog needs tabIndex -1.
export function useFocusKeptInside(dialog: RefObject<HTMLDialogElement | null>): void {
  useEffect(() => {
    const element = dialog.current;
    if (!element) {
      return;
    }
    const check = () => keepFocusInside(element);
    const observer = new MutationObserver(check);
    observer.observe(element, { subtree: true, childList: true, attributeFilter: ["disabled"] });
    let frame = 0;
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget === null) {
        cancelAnimationFrame(frame);
        frame = requestAnimationFrame(check);
      }
    };
    element.addEventListener("focusout", onFocusOut);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      element.removeEventListener("focusout", onFocusOut);
    };
  }, [dialog]);
}

// A click on the backdrop has the dialog as its target, but so has one on the dialog's own
// padding or in a gap between its parts: only a point outside the dialog's box is the backdrop.
export function isBackdropClick(event: MouseEvent<HTMLDialogElement>): boolean {
  if (event.target !== event.currentTarget) {
    return false;
  }
  const box = event.currentTarget.getBoundingClientRect();
  return (
    event.clientX < box.left ||
    event.clientX > box.right ||
    event.clientY < box.top ||
    event.clientY > box.bottom
  );
}
