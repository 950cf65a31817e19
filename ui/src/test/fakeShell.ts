// A scripted stand-in for the shell's injected channel, for tests that run under happy-dom.

type Answer = unknown | Promise<unknown>;
export type Script = (cmd: string, args: Record<string, unknown>) => Answer;

export class Refusal {
  constructor(readonly value: unknown) {}
}

export interface FakeShell {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): { cmd: string; args: Record<string, unknown> }[];
}

/** Answers every invocation from `script` (a `Refusal` rejects); `null` from `never` leaves it pending. */
export function installFakeShell(script: Script = () => null): FakeShell {
  const calls: FakeShell["calls"] = [];
  const ipc = {
    label: "main",
    receiver: null as ((m: unknown[]) => void) | null,
    post(text: string) {
      const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
      calls.push({ cmd, args });
      void Promise.resolve()
        .then(() => script(cmd, args))
        .then(
          (value) => {
            if (value === NEVER) return;
            if (value instanceof Refusal) ipc.receiver?.([{ kind: "reply", id, ok: false, value: value.value }]);
            else ipc.receiver?.([{ kind: "reply", id, ok: true, value: value ?? null }]);
          },
          (e) => ipc.receiver?.([{ kind: "reply", id, ok: false, value: String(e) }]),
        );
    },
  };
  window.__TARNWICK_IPC__ = ipc;
  return {
    calls,
    emit: (event, payload) => ipc.receiver?.([{ kind: "event", event, payload }]),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
}

export const NEVER = Symbol("never");

export function removeFakeShell(): void {
  delete window.__TARNWICK_IPC__;
}

export const ok = <T>(data: T) => ({ success: true, data, error: null });
export const fail = (code?: string, message?: string) => ({ success: false, data: null, error: { code, message } });

/** Makes every local-storage call throw (as a webview with storage switched off does); returns the undo. */
export function breakLocalStorage(): () => void {
  const owner = Object.getOwnPropertyDescriptor(window, "localStorage") ? window : Object.getPrototypeOf(window);
  const original = Object.getOwnPropertyDescriptor(owner, "localStorage")!;
  const refuse = () => {
    throw new DOMException("The operation is insecure.", "SecurityError");
  };
  const broken = { getItem: refuse, setItem: refuse, removeItem: refuse, clear: refuse, key: refuse, length: 0 };
  Object.defineProperty(owner, "localStorage", { configurable: true, get: () => broken });
  return () => Object.defineProperty(owner, "localStorage", original);
}
