// The shell's page channel played from a script: `window.__TARNWICK_IPC__` answers each
// invocation from a table, records every call, and lets the test push events and channel
// messages. Installed before any page script runs (Playwright's addInitScript).
//
// answers: { [cmd]: value } — a value is sent as the reply; { $refuse: text } rejects;
// "$never" leaves the call unanswered. `defaultAnswer` covers the rest (default: null).

function standIn({ answers, defaultAnswer, label }) {
  const calls = [];
  const table = { ...answers };
  const ipc = {
    label,
    mediaBase: null,
    receiver: null,
    post(text) {
      const { id, cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      const answer = cmd in table ? table[cmd] : defaultAnswer;
      if (answer === "$never") return;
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
    channel(id, message) {
      ipc.receiver && ipc.receiver([{ kind: "channel", id, message }]);
    },
  };
}

/** Installs the stand-in into every page of the context. */
export async function installStandIn(context, { answers = {}, defaultAnswer = null, label = "main" } = {}) {
  await context.addInitScript(standIn, { answers, defaultAnswer, label });
}

/** The calls recorded so far, optionally of one command. */
export async function callsOf(page, cmd) {
  const calls = await page.evaluate(() => window.__standIn.calls);
  return cmd ? calls.filter((c) => c.cmd === cmd) : calls;
}

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]);
