// The five modules of the interface and the sub-views ("functions") each can show.

export const ALL_MODULES = ["ai-transcribe", "ai-translate", "subtitle-burn", "task-center", "settings"] as const;

export type ModuleId = (typeof ALL_MODULES)[number];

export const MODULE_FUNCTIONS = {
  "ai-transcribe": ["transcribe"],
  "ai-translate": ["translate"],
  "subtitle-burn": ["burn"],
  "task-center": ["all", "transcribe", "translate", "burn"],
  settings: ["general", "api-keys", "about"],
} as const satisfies Record<ModuleId, readonly string[]>;

export type ModuleFunctionOf<M extends ModuleId> = (typeof MODULE_FUNCTIONS)[M][number];
export type ModuleFunction = ModuleFunctionOf<ModuleId>;
export type TaskCenterFilter = ModuleFunctionOf<"task-center">;
export type SettingsTab = ModuleFunctionOf<"settings">;

export const DEFAULT_MODULE: ModuleId = "ai-transcribe";

export function isModuleId(value: unknown): value is ModuleId {
  return typeof value === "string" && (ALL_MODULES as readonly string[]).includes(value);
}

export function normalizeModuleId(value: unknown): ModuleId {
  return isModuleId(value) ? value : DEFAULT_MODULE;
}

export function defaultFunction(module: ModuleId): ModuleFunction {
  return MODULE_FUNCTIONS[module][0];
}

export function normalizeModuleFunction(module: ModuleId, value: unknown): ModuleFunction {
  const allowed = MODULE_FUNCTIONS[module] as readonly string[];
  return typeof value === "string" && allowed.includes(value) ? (value as ModuleFunction) : defaultFunction(module);
}

export function resolveDefaultModule(value: unknown): ModuleId {
  if (typeof value !== "string" || value.trim() === "") return DEFAULT_MODULE;
  return normalizeModuleId(value);
}

export function defaultModuleFunctions(): Record<ModuleId, ModuleFunction> {
  const out = {} as Record<ModuleId, ModuleFunction>;
  for (const m of ALL_MODULES) out[m] = defaultFunction(m);
  return out;
}
