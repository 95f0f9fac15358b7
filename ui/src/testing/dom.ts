// What jsdom lacks and the page uses: modal dialogs and a media query the test can flip.
if (typeof HTMLDialogElement !== "undefined" && !HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}

if (!Element.prototype.scrollIntoView) {
  Element.prototype.scrollIntoView = function scrollIntoView() {};
}

const queryListeners = new Set<() => void>();
let prefersDark = false;

export function setSystemDark(dark: boolean) {
  prefersDark = dark;
  queryListeners.forEach((listener) => listener());
}

window.matchMedia = (query: string) =>
  ({
    media: query,
    get matches() {
      return query.includes("dark") && prefersDark;
    },
    addEventListener: (_: string, listener: () => void) => queryListeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => queryListeners.delete(listener),
  }) as unknown as MediaQueryList;
