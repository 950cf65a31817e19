// The AI subtitles stores: the task list (the back end's groups and the live phases) and the
// workspaces (files and forms); the page's start-up makes the event subscriptions (subscribeTaskEvents).

export * from "./store";
export type { AiWorkspacesState, AiWorkspacesStore } from "./workspaces";
export type { PhaseEntry, PhaseStatus, SubtaskRuntime, PhaseUpdate } from "./runtimes";
export type { BurnInSources, BurnExportSettings, CreateExtra, SourceType } from "./request";
export { subscribeTaskEvents, TASK_EVENT_HANDLERS } from "./events";
