// The one queue through which screens tell the user about a result or a failure.

export interface Toast {
  id: string;
  title?: string;
  description?: string;
  /** Milliseconds; 5000 when absent. */
  duration?: number;
}

export const DEFAULT_TOAST_MS = 5000;

type Listener = (toasts: readonly Toast[]) => void;

class ToastQueue {
  private toasts: Toast[] = [];
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly listeners = new Set<Listener>();
  private counter = 0;

  list(): readonly Toast[] {
    return this.toasts;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  add(toast: Omit<Toast, "id">): string {
    const id = String(this.counter++);
    this.toasts = [...this.toasts, { ...toast, id }];
    this.timers.set(
      id,
      setTimeout(() => this.remove(id), toast.duration ?? DEFAULT_TOAST_MS),
    );
    this.notify();
    return id;
  }

  remove(...ids: string[]): void {
    for (const id of ids) {
      const timer = this.timers.get(id);
      if (timer !== undefined) clearTimeout(timer);
      this.timers.delete(id);
    }
    const gone = new Set(ids);
    const next = this.toasts.filter((t) => !gone.has(t.id));
    if (next.length === this.toasts.length) return;
    this.toasts = next;
    this.notify();
  }

  private notify(): void {
    for (const l of [...this.listeners]) l(this.toasts);
  }
}

export const toastQueue = new ToastQueue();

export function showToast(toast: Omit<Toast, "id">): string {
  return toastQueue.add(toast);
}

export interface ToastGroup {
  key: string;
  latest: Toast;
  ids: string[];
}

/** Toasts grouped by title (by id without one), in order of first appearance. */
export function groupToasts(toasts: readonly Toast[]): ToastGroup[] {
  const groups = new Map<string, ToastGroup>();
  for (const t of toasts) {
    const key = t.title !== undefined && t.title !== "" ? `title:${t.title}` : `id:${t.id}`;
    const g = groups.get(key);
    if (g) {
      g.latest = t;
      g.ids.push(t.id);
    } else {
      groups.set(key, { key, latest: t, ids: [t.id] });
    }
  }
  return [...groups.values()];
}
