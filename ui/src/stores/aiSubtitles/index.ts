// The AI subtitles store, with its event subscriptions made when it is first loaded.

import { subscribeTaskEvents } from "./events";

export * from "./store";
export type { PhaseEntry, PhaseStatus, SubtaskRuntime, PhaseUpdate } from "./runtimes";
export type { BurnInSources, BurnExportSettings, CreateExtra, SourceType } from "./request";
export { subscribeTaskEvents, TASK_EVENT_HANDLERS } from "./events";

void subscribeTaskEvents();
