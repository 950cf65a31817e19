// Every warning code the back end can store, every reason it gives, every wait and progress message it reports,
// and every code of a stored failure has a text in all nine languages: the codes are read from the back end's own
// sources, so a new code fails here first.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { LANGUAGE_CODES } from "../../i18n/languages";
import { resources } from "../../i18n/resources";
import { ERROR_CODES } from "./taskFormat";

// The tests run from ui/; the back end's sources sit beside it.
const BACK_END_CODES = resolve(process.cwd(), "../src/commands/ai_subtitles/model/notice_codes.h");
const PROGRESS_CODES = resolve(process.cwd(), "../src/engine/progress_codes.h");
const ERROR_HANDLING = resolve(process.cwd(), "../src/error_handling");

function listBetween(text: string, marker: string): string[] {
  const start = text.indexOf(`// ${marker}: begin`);
  const end = text.indexOf(`// ${marker}: end`);
  expect(start, marker).toBeGreaterThanOrEqual(0);
  expect(end, marker).toBeGreaterThan(start);
  return [...text.slice(start, end).matchAll(/=\s*"([^"]+)"/g)].map((m) => m[1]);
}

/**
 * The codes a failure's stored record can carry: the classification's permanent codes, the codes the
 * user-facing mapping writes itself, and the reasons of the program's own coded failures (named in its
 * table, valued in its header). A code built from a number ("HTTP_" + status) is not a literal and reads
 * as an unknown code with its message; "CANCELLED" only ever sits on a cancelled row, which shows no cause.
 */
function storedErrorCodes(): string[] {
  const read = (name: string) => readFileSync(resolve(ERROR_HANDLING, name), "utf8");
  const classification = read("classification.cpp");
  const mapping = read("user_facing.cpp");
  const header = read("user_facing.h");
  const permanent = [...classification.matchAll(/permanent\(\s*"([A-Z][A-Z0-9_]*[A-Z0-9])"/g)].map((m) => m[1]);
  const table = mapping.slice(mapping.indexOf("coded_failures()"), mapping.indexOf("coded_record("));
  const coded = [...table.matchAll(/\{(k\w+Reason),/g)].map((m) => {
    const value = new RegExp(`${m[1]}\\s*=\\s*"([A-Z0-9_]+)"`).exec(header);
    expect(value, m[1]).not.toBeNull();
    return value![1];
  });
  const literal = [...mapping.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+|[A-Z]{5,})"/g)].map((m) => m[1]);
  expect(permanent.length).toBeGreaterThan(0);
  expect(coded.length).toBeGreaterThan(0);
  expect(literal.length).toBeGreaterThan(0);
  return [...new Set([...permanent, ...coded, ...literal])].filter((code) => code !== "CANCELLED").sort();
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
    ["errors.codes", storedErrorCodes()],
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

  it("the page words every code of a stored failure, and knows none the back end does not store", () => {
    const stored = storedErrorCodes();
    // Codes only older versions stored (a refused key read from the failure's words): their rows are
    // read back as they were stored, so the page still words them.
    const olderRows = ["AUTH_ERROR"];
    expect(stored.filter((code) => !ERROR_CODES.has(code))).toEqual([]);
    expect([...ERROR_CODES].filter((code) => !stored.includes(code) && !olderRows.includes(code))).toEqual([]);
    expect(olderRows.filter((code) => stored.includes(code) || !ERROR_CODES.has(code))).toEqual([]);
  });
});
