import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import { afterFirstPaint } from "./afterFirstPaint";
import { readRaw, writeRaw } from "./persist";

// The class merger builds its tables on its first call, which in a cold engine costs the first
// render tens of milliseconds, and every start asks it the same few hundred questions. Its
// answers are kept from one start to the next (they depend only on its version), so a start
// after the first draws its first screen from them and builds the tables only for a new input.
export const CLASS_MERGES_KEY = "tarnwick-class-merges";
const SAVE_DELAY_MS = 3000;
// Past this many the kept answers start again from the current start's.
const MAX_KEPT = 3000;

type Kept = { version: string; merges: Record<string, string> };

let merges: Map<string, string> | null = null;
let fresh = 0;
let saving = false;

function readKept(): Map<string, string> {
  const text = readRaw(CLASS_MERGES_KEY);
  if (text === null) return new Map();
  try {
    const kept = JSON.parse(text) as Partial<Kept> | null;
    if (kept?.version !== __CLASS_MERGE_VERSION__ || typeof kept.merges !== "object" || kept.merges === null) return new Map();
    // An answer equal to its question is kept as "".
    const out = new Map<string, string>();
    for (const [question, answer] of Object.entries(kept.merges)) {
      if (typeof answer === "string") out.set(question, answer === "" ? question : answer);
    }
    return out;
  } catch {
    return new Map();
  }
}

function save(): void {
  saving = false;
  if (!merges || fresh === 0) return;
  fresh = 0;
  const kept: Kept = { version: __CLASS_MERGE_VERSION__, merges: {} };
  for (const [question, answer] of merges) kept.merges[question] = answer === question ? "" : answer;
  try {
    writeRaw(CLASS_MERGES_KEY, JSON.stringify(kept));
  } catch {
    // No storage, or full: the next start builds the tables again.
  }
}

function merged(classes: string): string {
  merges ??= readKept();
  const known = merges.get(classes);
  if (known !== undefined) return known;
  const answer = twMerge(classes);
  if (merges.size >= MAX_KEPT) merges = new Map();
  merges.set(classes, answer);
  fresh += 1;
  if (!saving) {
    saving = true;
    afterFirstPaint(() => setTimeout(save, SAVE_DELAY_MS));
  }
  return answer;
}

/** Joins classes; of two conflicting utilities the later (the caller's) wins. */
export function cn(...inputs: ClassValue[]): string {
  return merged(clsx(inputs));
}

/** Forgets the answers read or made so far (for tests). */
export function resetClassMerges(): void {
  merges = null;
  fresh = 0;
  saving = false;
}
