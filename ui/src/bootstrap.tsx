// Start-up of the page: texts, root, platform class, profile key, then the screens chunk.

import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { initI18n } from "./i18n";
import { isMacPlatform } from "./lib/platform";
import { writeRaw } from "./lib/persist";
import { StartupFailure } from "./StartupFailure";

export const PROFILE_KEY = "__dev_debug_profile";
export const PROFILE = "real_dev";
const SYNC_FAILED = "[DevProfile] Failed to sync profile before app render";

export type LoadApp = () => Promise<{ App: ComponentType }>;

export async function startInterface(loadApp: LoadApp, doc: Document = document): Promise<void> {
  initI18n();
  const element = doc.getElementById("root");
  if (!element) {
    throw new Error('Root element not found. Please ensure there is an element with id="root" in index.html');
  }
  if (isMacPlatform()) element.classList.add("macos");
  const root = createRoot(element);

  // Nothing reads the profile key, so a webview without storage still starts.
  try {
    writeRaw(PROFILE_KEY, PROFILE);
  } catch (e) {
    console.error(SYNC_FAILED, e);
  }

  let App: ComponentType;
  try {
    ({ App } = await loadApp());
  } catch (e) {
    console.error(SYNC_FAILED, e);
    root.render(<StartupFailure error={e} />);
    return;
  }
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
