// Every warning code the back end can store, every reason it gives, every wait and progress message it reports
// has a text in all nine languages: the codes are read from the back end's own list, so a new code fails here first.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { LANGUAGE_CODES } from "../../i18n/languages";
import { resources } from "../../i18n/resources";

// The tests run from ui/; the back end's sources sit beside it.
const BACK_END_CODES = resolve(process.cwd(), "../src/commands/ai_subtitles/model/notice_codes.h");
const PROGRESS_CODES = resolve(process.cwd(), "../src/commands/transcription_core/progress_codes.h");

function listBetween(text: string, marker: string): string[] {
  const start = text.indexOf(`// ${marker}: begin`);
  const end = text.indexOf(`// ${marker}: end`);
  expect(start, marker).toBeGreaterThanOrEqual(0);
  expect(end, marker).toBeGreaterThan(start);
  return [...text.slice(start, end).matchAll(/=\s*"([^"]+)"/g)].map((m) => m[1]);
}

type Tree = { [k: string]: string | Tree };
const textAt = (tree: Tree, path: string[]): unknown => path.reduce<unknown>((node, name) => (node as Tree | undefined)?.[name], tree);

describe("cause codes", () => {
  const header = readFileSync(BACK_END_CODES, "utf8");
  const groups: [string, string[]][] = [
    ["warnings.codes", listBetween(header, "warning codes")],
    ["warnings.reasons", listBetween(header, "reason codes")],
    ["waits.codes", listBetween(header, "wait codes")],
    ["progress.codes", listBetween(readFileSync(PROGRESS_CODES, "utf8"), "progress codes")],
  ];

  it.each(groups)("every code of %s has a text in all nine languages", (group, codes) => {
    expect(codes.length).toBeGreaterThan(0);
    const missing: string[] = [];
    for (const language of LANGUAGE_CODES) {
      for (const code of codes) {
        const text = textAt(resources[language].transcription as Tree, [...group.split("."), code]);
        if (typeof text !== "string" || text.trim() === "") missing.push(`${language} ${group}.${code}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
