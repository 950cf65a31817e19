// The page's side of the desktop shell: commands, events, channels, local file addresses, the
// window, the open dialog, the app version and restart.
//
// The shell defines `window.__TARNWICK_IPC__` before any page script runs. Invocations go out as
// JSON text through `post`; replies, events and channel messages come back in batches through
// `receiver`. Outside the shell (a plain browser during development) that object is missing,
// `isDesktopShell()` is false and every call here rejects.

type Message =
  | { kind: "reply"; id: number; ok: boolean; value: unknown }
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "channel"; id: number; message: unknown };

interface ShellIpc {
  label: string;
  /** The loopback media server's "http://127.0.0.1:<port>/<token>/", or null without one. */
  mediaBase?: string | null;
  /** Where other local files are served, "asset://localhost/" when absent. */
  assetBase?: string | null;
  receiver: ((messages: Message[]) => void) | null;
  post(text: string): void;
}

declare global {
  interface Window {
    __TARNWICK_IPC__?: ShellIpc;
  }
}

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

function ipc(): ShellIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__TARNWICK_IPC__;
}

export function isDesktopShell(): boolean {
  return ipc() !== undefined;
}

let nextId = 1;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Map<number, (e: ShellEvent<unknown>) => void>>();
const channels = new Map<number, (message: unknown) => void>();

function receive(messages: Message[]): void {
  for (const m of messages) {
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) continue;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.value);
    } else if (m.kind === "event") {
      const byId = listeners.get(m.event);
      if (!byId) continue;
      for (const handler of [...byId.values()]) {
        try {
          handler({ event: m.event, payload: m.payload });
        } catch (e) {
          console.error("[Shell] Event handler failed:", e);
        }
      }
    } else if (m.kind === "channel") {
      const onMessage = channels.get(m.id);
      if (onMessage) onMessage(m.message);
    }
  }
}

function connect(): ShellIpc {
  const bridge = ipc();
  if (!bridge) throw new Error("Not running in the desktop shell");
  // Installed once; whoever wraps it later (a debugging aid) keeps calling through to it.
  if (bridge.receiver === null) bridge.receiver = receive;
  return bridge;
}

/** Invokes a back-end command or a shell operation; rejects with the bare refusal or error. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let bridge: ShellIpc;
  try {
    bridge = connect();
  } catch (e) {
    return Promise.reject(e);
  }
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      bridge.post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

/** Subscribes to an event by name; resolves to the function that ends the subscription. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  connect();
  const id = nextId++;
  let byId = listeners.get(event);
  if (!byId) {
    byId = new Map();
    listeners.set(event, byId);
  }
  byId.set(id, handler as (e: ShellEvent<unknown>) => void);
  try {
    await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
  } catch (e) {
    byId.delete(id);
    throw e;
  }
  return () => {
    const current = listeners.get(event);
    if (!current?.delete(id)) return;
    if (current.size === 0) listeners.delete(event);
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}

/** Messages a command streams back while it runs; they arrive in the order they were sent. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextId++;
    this.onmessage = onmessage;
    channels.set(this.id, (m) => this.onmessage(m as T));
  }

  /** Stops delivery to this page (messages sent afterwards are dropped). */
  close(): void {
    channels.delete(this.id);
  }

  // A channel travels as its id.
  toJSON(): number {
    return this.id;
  }
}

// Audio and video go to the shell's loopback media server: the web view's media player cannot
// read the "asset:" scheme. Everything else (fonts, images, subtitles) stays on the scheme.
const MEDIA_EXTENSIONS = new Set([
  "mp4", "m4v", "mov", "webm", "mkv", "avi", "flv", "ts", "mts", "m2ts", "mpg", "mpeg", "vob", "3gp", "ogv",
  "mp3", "wav", "m4a", "aac", "flac", "ogg", "oga", "opus",
]);

function isMediaPath(path: string): boolean {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 && MEDIA_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/** The address under which the page can load a local file (fonts, images, media) through the shell. */
export function convertFileSrc(path: string): string {
  const encoded = encodeURIComponent(path);
  const mediaBase = ipc()?.mediaBase;
  if (mediaBase && isMediaPath(path)) return `${mediaBase}${encoded}`;
  return `${ipc()?.assetBase || "asset://localhost/"}${encoded}`;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
}

/** The open dialog: a path, a list of paths with `multiple`, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

export function getVersion(): Promise<string> {
  return invoke("plugin:app|version");
}

export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart");
}

export type Theme = "light" | "dark";

export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position: { x: number; y: number };
}

/** The window the page runs in. */
export class ShellWindow {
  constructor(readonly label: string) {}

  minimize(): Promise<void> {
    return invoke("plugin:window|minimize", { label: this.label });
  }
  maximize(): Promise<void> {
    return invoke("plugin:window|maximize", { label: this.label });
  }
  unmaximize(): Promise<void> {
    return invoke("plugin:window|unmaximize", { label: this.label });
  }
  isMaximized(): Promise<boolean> {
    return invoke("plugin:window|is_maximized", { label: this.label });
  }
  /** Closing the main window hides it; the page lives on. */
  close(): Promise<void> {
    return invoke("plugin:window|close", { label: this.label });
  }
  theme(): Promise<Theme | null> {
    return invoke("plugin:window|theme", { label: this.label });
  }
  startDragging(): Promise<void> {
    return invoke("plugin:window|start_dragging", { label: this.label });
  }
  onResized(handler: (e: ShellEvent<{ width: number; height: number }>) => void): Promise<UnlistenFn> {
    return listen("window:resized", handler);
  }
  onThemeChanged(handler: (e: ShellEvent<Theme>) => void): Promise<UnlistenFn> {
    return listen("window:theme-changed", handler);
  }
  /** File drags over the window, with the paths of the files on enter and drop. */
  async onDragDropEvent(handler: (e: ShellEvent<DragDropPayload>) => void): Promise<UnlistenFn> {
    const names = ["window:drag-enter", "window:drag-over", "window:drag-drop", "window:drag-leave"];
    const unlisteners: UnlistenFn[] = [];
    try {
      for (const name of names) unlisteners.push(await listen(name, handler));
    } catch (e) {
      unlisteners.forEach((u) => u());
      throw e;
    }
    return () => unlisteners.forEach((u) => u());
  }
}

export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(ipc()?.label ?? "main");
}

const NOT_DRAGGABLE = "button, input, textarea, select, a, .window-controls, .window-control-btn";

/**
 * Makes elements marked `data-drag-region` move the window when pressed, and maximise or restore
 * it on a double click. Buttons, fields and links inside a region keep their own behaviour.
 */
export function installDragRegions(root: Document = document): UnlistenFn {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !isDesktopShell()) return;
    const target = e.target as Element | null;
    if (!target?.closest("[data-drag-region]") || target.closest(NOT_DRAGGABLE)) return;
    e.preventDefault();
    const label = getCurrentWindow().label;
    const op = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(op, { label }).catch((err) => console.error("Failed to move window:", err));
  };
  root.addEventListener("mousedown", onMouseDown);
  return () => root.removeEventListener("mousedown", onMouseDown);
}
