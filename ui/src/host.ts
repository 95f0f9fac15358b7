// The bridge that the desktop shell puts on the page's global object. Outside the shell (an
// ordinary browser) it is absent.

export type EventHandler = (event: unknown) => void;

export interface HalvorenHost {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<number>;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __HALVOREN_HOST__?: HalvorenHost;
  }
}

export const host: HalvorenHost | undefined = window.__HALVOREN_HOST__;
export const inHost = Boolean(host);

// An event reaches a handler either as its payload or wrapped as {event, payload}.
export function payloadOf(event: unknown): unknown {
  if (typeof event === "object" && event !== null && "payload" in event) {
    return (event as { payload: unknown }).payload;
  }
  return event;
}

// The text of a rejection: a command error's message, or the host's own text.
export function errorMessage(error: unknown): string {
  if (typeof error === "string") {
    return error;
  }
  if (typeof error === "object" && error !== null && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") {
      return message;
    }
  }
  return "Se produjo un error inesperado.";
}
