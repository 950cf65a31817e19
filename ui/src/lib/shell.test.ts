import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in for the shell's injected channel: records what the page posts and lets the test
// deliver batches the way the shell does.
function installFakeShell() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const ipc = {
    label: "main",
    receiver: null as ((m: unknown[]) => void) | null,
    post: (text: string) => posted.push(JSON.parse(text)),
  };
  (globalThis as unknown as { window: unknown }).window = { __TARNWICK_IPC__: ipc };
  const deliver = (...messages: unknown[]) => ipc.receiver?.(messages);
  const reply = (id: number, ok: boolean, value: unknown) => deliver({ kind: "reply", id, ok, value });
  return { posted, deliver, reply };
}

async function load() {
  vi.resetModules();
  return import("./shell");
}

describe("shell bridge", () => {
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it("resolves and rejects invocations by their ids, whatever the order of the replies", async () => {
    const { invoke } = await load();
    const a = invoke("greet", { name: "A" });
    const b = invoke("plugin:window|toggle_maximize");
    const [first, second] = shell.posted;
    expect(first).toMatchObject({ cmd: "greet", args: { name: "A" } });
    shell.reply(second.id, false, "Command plugin:window|toggle_maximize not allowed by ACL");
    shell.reply(first.id, true, "Hello, A!");
    await expect(a).resolves.toBe("Hello, A!");
    await expect(b).rejects.toBe("Command plugin:window|toggle_maximize not allowed by ACL");
  });

  it("routes events to the listeners of their name until unlistened", async () => {
    const { listen } = await load();
    const seen: unknown[] = [];
    const pending = listen<{ n: number }>("ai-subtask:progress", (e) => seen.push(e.payload.n));
    const registration = shell.posted[0];
    expect(registration.cmd).toBe("plugin:event|listen");
    expect(registration.args).toMatchObject({ event: "ai-subtask:progress" });
    shell.reply(registration.id, true, registration.args.handler);
    const unlisten = await pending;

    shell.deliver(
      { kind: "event", event: "ai-subtask:progress", payload: { n: 1 } },
      { kind: "event", event: "log:message", payload: {} },
      { kind: "event", event: "ai-subtask:progress", payload: { n: 2 } },
    );
    expect(seen).toEqual([1, 2]);

    unlisten();
    expect(shell.posted[shell.posted.length - 1]).toMatchObject({
      cmd: "plugin:event|unlisten",
      args: { event: "ai-subtask:progress", eventId: registration.args.handler },
    });
    shell.deliver({ kind: "event", event: "ai-subtask:progress", payload: { n: 3 } });
    expect(seen).toEqual([1, 2]);
  });

  it("drops the listener when the shell refuses the subscription", async () => {
    const { listen } = await load();
    const seen: unknown[] = [];
    const pending = listen("x", (e) => seen.push(e));
    shell.reply(shell.posted[0].id, false, "refused");
    await expect(pending).rejects.toBe("refused");
    shell.deliver({ kind: "event", event: "x", payload: 1 });
    expect(seen).toEqual([]);
  });

  it("passes a channel as its id and hands its messages over in order", async () => {
    const { Channel, invoke } = await load();
    const got: number[] = [];
    const channel = new Channel<{ i: number }>((m) => got.push(m.i));
    invoke("download_latest_update", { options: { timeoutMs: 15000 }, onEvent: channel });
    expect(shell.posted[0].args.onEvent).toBe(channel.id);
    shell.deliver(...[0, 1, 2].map((i) => ({ kind: "channel", id: channel.id, message: { i } })));
    shell.deliver({ kind: "channel", id: channel.id + 1000, message: { i: 99 } });
    expect(got).toEqual([0, 1, 2]);
  });

  it("addresses local files through the asset scheme with the whole path encoded", async () => {
    const { convertFileSrc } = await load();
    expect(convertFileSrc("/home/ada/My Fonts/a#1.ttf")).toBe(
      "asset://localhost/%2Fhome%2Fada%2FMy%20Fonts%2Fa%231.ttf",
    );
    // Without a media server from the shell, media stays on the scheme too.
    expect(convertFileSrc("/home/ada/clip.mp4")).toBe("asset://localhost/%2Fhome%2Fada%2Fclip.mp4");
  });

  it("sends audio and video to the shell's media server and everything else to the scheme", async () => {
    (window as unknown as { __TARNWICK_IPC__: { mediaBase: string } }).__TARNWICK_IPC__.mediaBase =
      "http://127.0.0.1:4321/t0k3n/";
    const { convertFileSrc } = await load();
    const cases: [string, string][] = [
      ["/home/ada/Videos/Talk 1.MP4", "http://127.0.0.1:4321/t0k3n/%2Fhome%2Fada%2FVideos%2FTalk%201.MP4"],
      ["/home/ada/a?b#c.webm", "http://127.0.0.1:4321/t0k3n/%2Fhome%2Fada%2Fa%3Fb%23c.webm"],
      ["/m/voice.opus", "http://127.0.0.1:4321/t0k3n/%2Fm%2Fvoice.opus"],
      ["/m/sub.srt", "asset://localhost/%2Fm%2Fsub.srt"],
      ["/usr/share/fonts/a.ttf", "asset://localhost/%2Fusr%2Fshare%2Ffonts%2Fa.ttf"],
      // An extension on a folder, or a name that is only an extension, is not a media file.
      ["/m/clips.mp4/notes", "asset://localhost/%2Fm%2Fclips.mp4%2Fnotes"],
      ["/m/.mp4", "asset://localhost/%2Fm%2F.mp4"],
    ];
    for (const [path, address] of cases) expect(convertFileSrc(path), path).toBe(address);
  });

  it("rejects outside the desktop shell", async () => {
    delete (globalThis as { window?: unknown }).window;
    const { invoke, isDesktopShell } = await load();
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("greet", { name: "x" })).rejects.toThrow("Not running in the desktop shell");
  });
});

describe("link allow-list", () => {
  it("matches the back end's list", async () => {
    const { isAllowedExternalUrl } = await import("./links");
    const cases: [string, boolean][] = [
      ["https://CONSOLE.groq.com/keys", true],
      [" https://tarnwick.invalid/x?y#z ", true],
      ["https://evil.console.groq.com/", false],
      ["http://console.groq.com/", false],
      ["mailto:HELLO@tarnwick.invalid", true],
      ["mailto:hello@tarnwick.invalid?subject=x", false],
      ["mailto:other@tarnwick.invalid", false],
      ["not a url", false],
    ];
    for (const [url, allowed] of cases) expect(isAllowedExternalUrl(url), url).toBe(allowed);
  });
});
