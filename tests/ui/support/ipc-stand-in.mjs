// The shell's page channel played from a script: `window.__TARNWICK_IPC__` answers each
// invocation from a table, records every call, and lets the test push events and channel
// messages. Installed before any page script runs (Playwright's addInitScript).
//
// answers: { [cmd]: value } — a value is sent as the reply; { $refuse: text } rejects;
// "$never" leaves the call unanswered; "$hold" keeps it until the test calls
// `release(cmd, value)`; { $by: argName, cases: {...} } picks one of these by an argument's
// value; { $seq: [a, b, ...] } gives the next one per call, the last one repeating;
// { $ask: name } replies with what the test's exposed function `name(cmd, args)` returns.
// `defaultAnswer` covers the rest (default: null).

function standIn({ answers, defaultAnswer, label, mediaBase, assetBase }) {
  const calls = [];
  const held = [];
  const table = { ...answers };
  const ipc = {
    label,
    mediaBase: mediaBase ?? null,
    assetBase: assetBase ?? null,
    receiver: null,
    post(text) {
      const { id, cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      let answer = cmd in table ? table[cmd] : defaultAnswer;
      if (answer !== null && typeof answer === "object" && "$seq" in answer) {
        answer = answer.$seq.length > 1 ? answer.$seq.shift() : answer.$seq[0];
      }
      if (answer !== null && typeof answer === "object" && "$by" in answer) {
        const key = String(args?.[answer.$by]);
        answer = key in answer.cases ? answer.cases[key] : defaultAnswer;
      }
      if (answer !== null && typeof answer === "object" && "$ask" in answer) {
        window[answer.$ask](cmd, args).then(
          (value) => ipc.receiver && ipc.receiver([{ kind: "reply", id, ok: true, value }]),
          (e) => ipc.receiver && ipc.receiver([{ kind: "reply", id, ok: false, value: String(e) }]),
        );
        return;
      }
      if (answer === "$never") return;
      if (answer === "$hold") {
        held.push({ id, cmd });
        return;
      }
      const refused = answer !== null && typeof answer === "object" && "$refuse" in answer;
      const message = refused
        ? { kind: "reply", id, ok: false, value: answer.$refuse }
        : { kind: "reply", id, ok: true, value: answer };
      setTimeout(() => ipc.receiver && ipc.receiver([message]), 0);
    },
  };
  window.__TARNWICK_IPC__ = ipc;
  window.__standIn = {
    calls,
    answer(cmd, value) {
      table[cmd] = value;
    },
    emit(event, payload) {
      ipc.receiver && ipc.receiver([{ kind: "event", event, payload }]);
    },
    // Answers every held call of `cmd`; { $refuse: text } rejects them.
    release(cmd, value) {
      const refused = value !== null && typeof value === "object" && "$refuse" in value;
      for (const h of held.filter((x) => x.cmd === cmd)) {
        held.splice(held.indexOf(h), 1);
        ipc.receiver && ipc.receiver([{ kind: "reply", id: h.id, ok: !refused, value: refused ? value.$refuse : value }]);
      }
    },
    channel(id, message) {
      ipc.receiver && ipc.receiver([{ kind: "channel", id, message }]);
    },
  };
}

/**
 * Installs the stand-in into every page of the context. `mediaBase` and `assetBase`: where the
 * page loads local media and other local files ("<origin>/" followed by the encoded path).
 */
export async function installStandIn(context, { answers = {}, defaultAnswer = null, label = "main", mediaBase = null, assetBase = null } = {}) {
  await context.addInitScript(standIn, { answers, defaultAnswer, label, mediaBase, assetBase });
}

/** The calls recorded so far, optionally of one command. */
export async function callsOf(page, cmd) {
  const calls = await page.evaluate(() => window.__standIn.calls);
  return cmd ? calls.filter((c) => c.cmd === cmd) : calls;
}

export const answer = (page, cmd, value) => page.evaluate(([c, v]) => window.__standIn.answer(c, v), [cmd, value]);

export const release = (page, cmd, value) => page.evaluate(([c, v]) => window.__standIn.release(c, v), [cmd, value]);

export const sendChannel = (page, id, message) =>
  page.evaluate(([i, m]) => window.__standIn.channel(i, m), [id, message]);

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]);
