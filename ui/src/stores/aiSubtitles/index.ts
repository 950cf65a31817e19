// The AI subtitles store; the page's start-up makes its event subscriptions (subscribeTaskEvents).

export * from "./store";
export type { PhaseEntry, PhaseStatus, SubtaskRuntime, PhaseUpdate } from "./runtimes";
export type { BurnInSources, BurnExportSettings, CreateExtra, SourceType } from "./request";
export { subscribeTaskEvents, TASK_EVENT_HANDLERS } from "./events";
