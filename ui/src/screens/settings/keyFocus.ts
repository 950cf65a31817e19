// A cause that names a service's key leads to that key in Settings: the API keys tab opens and
// its row for the service takes the focus once it is drawn.

import type { Provider } from "../../bridge/commands";
import { useNavigationStore } from "../../stores/navigation";

const FOCUS_EVENT = "tarnwick:focus-api-key";
let pending: Provider | null = null;

export function openServiceKey(provider: Provider): void {
  pending = provider;
  useNavigationStore.getState().navigateToSettings("api-keys");
  window.dispatchEvent(new CustomEvent(FOCUS_EVENT));
}

/** Calls `focus` with the service asked for, now and at each later request, until unsubscribed. */
export function onKeyFocusRequest(focus: (provider: Provider) => void): () => void {
  const take = () => {
    if (pending === null) return;
    const provider = pending;
    pending = null;
    focus(provider);
  };
  take();
  window.addEventListener(FOCUS_EVENT, take);
  return () => window.removeEventListener(FOCUS_EVENT, take);
}
