// The real back end for the commands a page test must not fake: a `tarnwick-headless` child
// (TARNWICK_HEADLESS) with a private data folder, answering one JSON line per invocation.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { mustHappenWithin } from "./browser.mjs";

export function startHeadless() {
  const program = process.env.TARNWICK_HEADLESS;
  if (!program) throw new Error("TARNWICK_HEADLESS is not set");
  const data = mkdtempSync(join(tmpdir(), "ui-headless-"));
  const child = spawn(program, [], {
    env: { ...process.env, XDG_DATA_HOME: data, NO_COLOR: "1" },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const pending = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch {
      return;
    }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value);
    else waiter.reject(new Error(JSON.stringify(reply.error)));
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  exited.then(() => {
    for (const w of pending.values()) w.reject(new Error("the headless host exited"));
    pending.clear();
  });
  return {
    call(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), mustHappenWithin);
      await exited;
      clearTimeout(timer);
      rmSync(data, { recursive: true, force: true });
    },
  };
}
