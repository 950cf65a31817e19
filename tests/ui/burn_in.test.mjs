// The burn-in screen in chromium with the scripted shell stand-in: file choice by drop, dialog
// and keys, one group per double start, stale cue replies, and the live preview drawn by the real
// renderer over real files (a plain-colour video, a system font) served on a second port, its
// script written by the real back end (the headless host).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { after, before, describe, it } from "node:test";
import { mustHappenWithin, scaled, shellReady, startPages } from "./support/browser.mjs";
import { startHeadless } from "./support/headless-back-end.mjs";
import { callsOf, installStandIn } from "./support/ipc-stand-in.mjs";

const ok = (data) => ({ success: true, data, error: null });
const FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const SERIF_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

let pages;
let files;
let dir;
let blueVideo;
let blackVideo;
// The preview's script comes from the back end's writer, as in the app.
let backEnd;

// Local files by absolute path, as the shell's media server and asset scheme serve them.
function serveFiles() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname.slice(1));
    let body;
    try {
      body = readFileSync(path);
    } catch {
      res.writeHead(404, { "Access-Control-Allow-Origin": "*" }).end();
      return;
    }
    const type = path.endsWith(".webm") ? "video/webm" : path.endsWith(".ttf") ? "font/ttf" : "application/octet-stream";
    const headers = { "Content-Type": type, "Access-Control-Allow-Origin": "*", "Accept-Ranges": "bytes" };
    const range = /bytes=(\d+)-(\d*)/.exec(req.headers.range ?? "");
    if (range) {
      const start = Number(range[1]);
      const end = range[2] ? Number(range[2]) : body.length - 1;
      res.writeHead(206, { ...headers, "Content-Range": `bytes ${start}-${end}/${body.length}` }).end(body.subarray(start, end + 1));
    } else res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ base: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) })),
  );
}

// One encoder thread: the threaded encoder spins through ~40 times the CPU for the same file,
// which on a loaded machine stretched the set-up past its time.
const colourVideo = (path, colour, size, seconds) =>
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", `color=c=${colour}:s=${size}:r=1:d=${seconds}`,
    "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "30k", "-g", "5", "-threads", "1", path]);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "burn-in-page-"));
  blueVideo = join(dir, "blue.webm");
  blackVideo = join(dir, "black.webm");
  colourVideo(blueVideo, "0x2040c0", "640x360", 150);
  colourVideo(blackVideo, "black", "320x180", 6);
  pages = await startPages();
  files = await serveFiles();
  backEnd = startHeadless();
}, { timeout: 3 * mustHappenWithin });
after(async () => {
  await pages?.close();
  await files?.close();
  await backEnd?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function font(i, family, path = FONT_PATH) {
  return { id: `font-${i}`, family, display_name: family, source: "system", path, font_index: 0, search_names: [] };
}
// DejaVu Sans is the linux default for English; the rest pads the list to a machine's worth.
const FONTS = [
  font(0, "DejaVu Sans"),
  font(1, "DejaVu Serif", SERIF_PATH),
  ...Array.from({ length: 2998 }, (_, i) => font(i + 2, `Family ${String(i).padStart(4, "0")}`)),
];

const cuesOf = (text, format = "srt") => ok({ cues: [{ start: 0, end: 600, text }], format, styled: false });

async function openBurn({ answers = {}, workers = false, language = null } = {}) {
  const context = await pages.newContext();
  await context.exposeFunction("__backEnd", (cmd, args) => backEnd.call(cmd, args));
  if (language) await context.addInitScript((lng) => localStorage.setItem("i18nextLng", lng), language);
  await installStandIn(context, {
    answers: {
      list_subtitle_burn_fonts: ok(FONTS),
      list_ai_task_groups: ok([]),
      load_subtitle_burn_cues: cuesOf("HELLO"),
      build_subtitle_burn_preview: { $ask: "__backEnd" },
      probe_media: ok({ duration: 90, file_size: 9000 }),
      create_ai_task_group: ok({ group: { id: "g1" }, subtasks: [] }),
      start_ai_scheduler: ok("ok"),
      ...answers,
    },
    defaultAnswer: ok(null),
    mediaBase: files.base,
    assetBase: files.base,
  });
  if (workers) {
    await context.addInitScript(() => {
      window.__workers = [];
      const Native = window.Worker;
      window.Worker = class extends Native {
        constructor(url, options) {
          super(url, options);
          window.__workers.push(String(url));
        }
      };
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${pages.origin}/`);
  await shellReady(page);
  await page.locator('[data-module="subtitle-burn"]').click();
  await page.getByTestId("subtitle-burn-view").waitFor();
  return { context, page, errors };
}

async function drop(page, paths, { outside = false } = {}) {
  const box = await page.getByTestId("burn-preview-pane").boundingBox();
  const position = outside ? { x: 1, y: 1 } : { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.evaluate(([p, pos]) => window.__standIn.emit("window:drag-drop", { type: "drop", paths: p, position: pos }), [paths, position]);
}

const slotName = (page, which) => page.getByTestId(`burn-${which}-slot`).getAttribute("data-path");
const slotTitle = async (page, which) => (await page.getByTestId(`burn-${which}-slot`).locator("button").first().getAttribute("title")) ?? "";

describe("choosing files", () => {
  it("drops take the last video and subtitle; other kinds and outside drops change nothing", async () => {
    const { context, page, errors } = await openBurn();
    await drop(page, ["/m/a.mp4", "/m/one.srt", "/m/b.mkv", "/m/two.ass", blueVideo]);
    await page.waitForFunction(() => document.querySelector('[data-testid="burn-video"]'));
    assert.equal(await slotTitle(page, "video"), blueVideo);
    assert.equal(await slotTitle(page, "subtitle"), "/m/two.ass");
    await drop(page, ["/m/three.vtt"]);
    await page.waitForFunction(() => document.querySelector('[data-testid="burn-subtitle-slot"] button')?.title === "/m/three.vtt");
    assert.equal(await slotTitle(page, "video"), blueVideo);
    await drop(page, ["/m/notes.txt"]);
    await drop(page, ["/m/other.webm"], { outside: true });
    await page.waitForTimeout(scaled(100));
    assert.equal(await slotTitle(page, "video"), blueVideo);
    assert.equal(await slotTitle(page, "subtitle"), "/m/three.vtt");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the dialog takes SRT in capitals, refuses txt with a toast, and a long name keeps its tail", async () => {
    const long = "/m/a-very-long-subtitle-file-name-for-the-slot.SRT";
    const { context, page } = await openBurn({ answers: { "plugin:dialog|open": { $seq: [long, "/m/notes.txt"] } } });
    await page.getByTestId("burn-subtitle-slot").locator("button").first().click();
    await page.getByTestId("burn-subtitle-slot-name").waitFor();
    assert.equal(await slotTitle(page, "subtitle"), long);
    assert.match(await page.getByTestId("burn-subtitle-slot-name").innerText(), /the-slot\.SRT$/);
    const [open] = await callsOf(page, "plugin:dialog|open");
    assert.deepEqual(open.args.options.filters, [{ name: "Subtitle file", extensions: ["srt", "vtt", "ass", "ssa"] }]);
    await page.getByTestId("burn-subtitle-slot").locator("button").first().click();
    await page.getByText("This subtitle format is not supported yet").waitFor();
    assert.equal(await slotTitle(page, "subtitle"), long);
    await context.close();
  });

  it("a cue reply for an earlier choice is dropped", async () => {
    const { context, page } = await openBurn({ answers: { load_subtitle_burn_cues: "$hold" } });
    await page.evaluate(() => {
      const ipc = window.__TARNWICK_IPC__;
      const post = ipc.post.bind(ipc);
      window.__cueIds = [];
      ipc.post = (text) => {
        const m = JSON.parse(text);
        if (m.cmd !== "load_subtitle_burn_cues") return post(text);
        window.__cueIds.push({ id: m.id, path: m.args.req.subtitle_path });
      };
    });
    await drop(page, [blueVideo, "/m/first.ass"]);
    await drop(page, ["/m/second.ass"]);
    await page.waitForFunction(() => window.__cueIds.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__cueIds.map((c) => c.path)), ["/m/first.ass", "/m/second.ass"]);
    const reply = (i, format) =>
      page.evaluate(([index, f]) => window.__TARNWICK_IPC__.receiver([{ kind: "reply", id: window.__cueIds[index].id, ok: true, value: { success: true, data: { cues: [], format: f, styled: f === "ass", ass_content: "" }, error: null } }]), [i, format]);
    await reply(1, "srt");
    await reply(0, "ass");
    await page.waitForTimeout(scaled(150));
    // Only an ASS-like subtitle format would offer the override switch; the late "ass" reply is gone.
    assert.equal(await page.getByText("Override ASS/SSA with Tarnwick style").count(), 0);
    await context.close();
  });
});

describe("keys and start", () => {
  it("space toggles once per press, arrows step 5 s, 10 s from the 6th press and 20 s from the 13th", async () => {
    const { context, page } = await openBurn();
    await drop(page, [blueVideo, "/m/a.srt"]);
    await page.waitForFunction(() => document.querySelector("video")?.readyState >= 1 && document.querySelector("video").duration > 0);
    await page.waitForFunction(() => !document.querySelector('[data-testid="burn-play"]').disabled);
    const time = () => page.evaluate(() => document.querySelector("video").currentTime);
    await page.evaluate(() => document.activeElement?.blur());
    const presses = async (key, n) => {
      for (let i = 0; i < n; i += 1) await page.keyboard.down(key);
      return Math.round(await time());
    };
    assert.equal(await presses("ArrowRight", 5), 25);
    assert.equal(await presses("ArrowRight", 7), 95);
    assert.equal(await presses("ArrowRight", 1), 115);
    // The other arrow starts counting again.
    assert.equal(await presses("ArrowLeft", 1), 110);
    await page.keyboard.up("ArrowLeft");
    assert.equal(await presses("ArrowRight", 1), 115);
    await page.keyboard.up("ArrowRight");
    // A key press inside a field is not the player's.
    await page.getByTestId("burn-start").focus();
    await page.keyboard.press("ArrowLeft");
    assert.equal(Math.round(await time()), 115);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.down(" ");
    await page.keyboard.down(" ");
    await page.keyboard.up(" ");
    await page.waitForFunction(() => !document.querySelector("video").paused);
    await page.keyboard.press(" ");
    await page.waitForFunction(() => document.querySelector("video").paused);
    await context.close();
  });

  it("pressing Start twice creates one group with the whole style and crf, then clears the files", async () => {
    const { context, page } = await openBurn({ answers: { create_ai_task_group: "$hold" } });
    await drop(page, ["/m/clip.mp4", "/m/clip.srt"]);
    const start = page.getByTestId("burn-start");
    await page.waitForFunction(() => !document.querySelector('[data-testid="burn-start"]').disabled);
    await start.evaluate((b) => {
      b.click();
      b.click();
    });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "create_ai_task_group"));
    await page.waitForTimeout(scaled(100));
    await page.evaluate(() => window.__standIn.release("create_ai_task_group", { success: true, data: { group: { id: "g1" }, subtasks: [] }, error: null }));
    await page.waitForFunction(() => !document.querySelector('[data-testid="burn-subtitle-slot"] button')?.title);
    const creates = await callsOf(page, "create_ai_task_group");
    assert.equal(creates.length, 1);
    const { req } = creates[0].args;
    assert.equal(req.source_type, "subtitle_burn");
    assert.equal(req.output_dir, undefined);
    const [entry] = req.subtasks;
    assert.equal(entry.task_type, "burn_in");
    assert.equal(entry.input.subtitle_path, "/m/clip.srt");
    const { style, crf, quality, quality_mode } = entry.options;
    assert.equal(Object.keys(style).length, 19, Object.keys(style).join());
    assert.equal(style.font_family, "DejaVu Sans");
    assert.equal(style.font_path, FONT_PATH);
    assert.equal(crf, 23);
    assert.deepEqual([quality, quality_mode], ["balanced", "balanced"]);
    assert.equal(await slotTitle(page, "video"), "");
    await context.close();
  });
});

// Screenshots are PNG: 8-bit RGB or RGBA, not interlaced.
function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("ascii", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x += 1) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      out[y * stride + x] = (v + [0, a, b, (a + b) >> 1, paeth][filter]) & 255;
    }
  }
  return { width, height, pixel: (x, y) => Array.from(out.subarray(y * stride + x * channels, y * stride + x * channels + 3)) };
}

/** Pixels of the video picture matching `test`, in its upper half and its lowest quarter. */
async function textPixels(page, test) {
  const rect = await page.evaluate(() => {
    const v = document.querySelector("video");
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * scale;
    const h = v.videoHeight * scale;
    return { x: r.x + (r.width - w) / 2, y: r.y + (r.height - h) / 2, width: w, height: h };
  });
  const png = decodePng(await page.screenshot({ clip: rect }));
  let upper = 0;
  let lower = 0;
  for (let y = 0; y < png.height; y += 1) {
    for (let x = 0; x < png.width; x += 1) {
      if (!test(png.pixel(x, y))) continue;
      if (y < png.height / 2) upper += 1;
      else if (y >= png.height * 0.75) lower += 1;
    }
  }
  return { upper, lower };
}

// Software rendering in the test browser takes a while per frame; the drawing shows when it shows.
async function drawnPixels(page, test) {
  const until = Date.now() + mustHappenWithin;
  for (;;) {
    const counts = await textPixels(page, test);
    if (counts.lower > 50 || Date.now() > until) return counts;
    await page.waitForTimeout(250);
  }
}

const white = ([r, g, b]) => r > 200 && g > 200 && b > 200;
const red = ([r, g, b]) => r > 180 && g < 90 && b < 90;

const loggedEvents = async (page) => (await callsOf(page, "log_frontend_event")).map((c) => c.args.event.event);
const waitForLog = (page, name, count = 1) =>
  page.waitForFunction(
    ([n, c]) => window.__standIn.calls.filter((x) => x.cmd === "log_frontend_event" && x.args.event.event === n).length >= c,
    [name, count],
  );

async function seekByKey(page) {
  await page.waitForFunction(() => document.querySelector("video")?.duration > 0 && !document.querySelector('[data-testid="burn-play"]').disabled);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("ArrowRight");
  await waitForLog(page, "video:seeked:stabilize:done");
}

describe("player", () => {
  const videoReady = (page, seconds) =>
    page.waitForFunction((d) => Math.round(document.querySelector("video")?.duration ?? 0) === d && !document.querySelector('[data-testid="burn-play"]').disabled, seconds);
  const progress = (page) =>
    page.getByTestId("burn-progress").evaluate((e) => [e.value, e.max, e.style.getPropertyValue("--range-progress")]);

  it("the thumb starts over with a new video, also when chosen during play", async () => {
    const { context, page, errors } = await openBurn();
    await drop(page, [blueVideo, "/m/a.srt"]);
    await videoReady(page, 150);
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < 5; i += 1) await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector('[data-testid="burn-progress"]').value === "25");
    // Chosen while the old one plays: its last frame tick must not carry over.
    await page.getByTestId("burn-play").click();
    await page.waitForFunction(() => !document.querySelector("video").paused);
    await drop(page, [blackVideo]);
    await videoReady(page, 6);
    await page.waitForTimeout(scaled(200));
    assert.deepEqual(await progress(page), ["0", "6", "0%"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the volume popover stays open on the way up from the button", async () => {
    const { context, page } = await openBurn();
    await drop(page, [blueVideo, "/m/a.srt"]);
    await videoReady(page, 150);
    const mute = await page.getByTestId("burn-mute").boundingBox();
    const popover = page.getByTestId("burn-volume-popover");
    const x = mute.x + mute.width / 2;
    await page.mouse.move(x, mute.y + mute.height / 2);
    const target = (await popover.boundingBox()).y + 40;
    for (let y = Math.floor(mute.y + mute.height / 2); y >= target; y -= 1) {
      await page.mouse.move(x, y);
      assert.equal(await popover.evaluate((e) => getComputedStyle(e).pointerEvents), "auto", `closed at y=${y} (button top ${mute.y})`);
    }
    await context.close();
  });

  for (const language of ["en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "es-ES", "pt-BR", "fr-FR", "id-ID"]) {
    it(`${language}: the controls are named in the language shown`, async () => {
      const table = JSON.parse(readFileSync(new URL(`../../ui/src/i18n/locales/burn-screen/${language}.json`, import.meta.url)));
      const words = table.transcription.subtitleBurn.player;
      const { context, page } = await openBurn({ language });
      const bar = page.getByTestId("burn-control-bar");
      const names = await bar.evaluate((e) => [...e.querySelectorAll("[aria-label]")].map((c) => c.getAttribute("aria-label")));
      assert.deepEqual(names, [words.play, words.position, words.mute, words.volume]);
      await context.close();
    });
  }

  it("pauses when another screen is shown", async () => {
    const { context, page } = await openBurn();
    await drop(page, [blueVideo, "/m/a.srt"]);
    await videoReady(page, 150);
    await page.getByTestId("burn-play").click();
    await page.waitForFunction(() => !document.querySelector("video").paused);
    await page.locator('[data-module="task-center"]').click();
    await page.waitForFunction(() => document.querySelector("video").paused);
    await context.close();
  });

});

describe("live preview", () => {
  it("draws the cue in the lower band; a colour edit keeps the worker, another font makes a new one", async () => {
    const { context, page, errors } = await openBurn({ workers: true });
    await drop(page, [blueVideo, "/m/a.srt"]);
    await waitForLog(page, "veilcast:update:done");
    // At its metadata the element has no frame yet; a seek settles the preview with one.
    await seekByKey(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="burn-still-frame"]'));
    const drawn = await drawnPixels(page, white);
    assert.ok(drawn.lower > 50, `text pixels in the lower band: ${drawn.lower}`);
    assert.equal(drawn.upper, 0);
    assert.equal(await page.evaluate(() => window.__workers.length), 1);

    // Past the logger's one-second throttle, so the next names are sent again.
    await page.waitForTimeout(1100);
    await page.locator('input[type="color"]').first().fill("#ff0000");
    await waitForLog(page, "veilcast:set-track:reuse");
    const recoloured = await drawnPixels(page, red);
    assert.ok(recoloured.lower > 50, `red text pixels: ${recoloured.lower}`);
    assert.equal(await page.evaluate(() => window.__workers.length), 1);
    assert.equal((await loggedEvents(page)).filter((n) => n === "veilcast:create").length, 1);

    await page.getByRole("button", { name: "DejaVu Sans" }).click();
    await page.getByRole("option", { name: "DejaVu Serif" }).click();
    await page.waitForFunction(() => window.__workers.length === 2);
    await waitForLog(page, "veilcast:create", 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("an all-black paused frame is not kept as the still frame", async () => {
    const { context, page } = await openBurn();
    await drop(page, [blackVideo, "/m/a.srt"]);
    await waitForLog(page, "veilcast:update:done");
    await seekByKey(page);
    const rejected = (await callsOf(page, "log_frontend_event")).find((c) => c.args.event.event.endsWith(":snapshot:rejected"));
    assert.ok(rejected, (await loggedEvents(page)).join());
    assert.equal(rejected.args.event.fields.error_code, "PREVIEW_BLACK_FRAME");
    assert.equal(rejected.args.event.fields.capability, "mostly_black");
    assert.equal(await page.getByTestId("burn-still-frame").count(), 0);
    await context.close();
  });
});

describe("fields and files", () => {
  it("number fields take what is typed and clamp when left or on Enter", async () => {
    const { context, page } = await openBurn();
    const view = page.getByTestId("subtitle-burn-view");
    const spacing = view.getByRole("spinbutton", { name: "Character spacing" });
    await spacing.click();
    await spacing.press("ControlOrMeta+a");
    await page.keyboard.type("-5");
    assert.equal(await spacing.inputValue(), "-5");
    await spacing.press("Enter");
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("subtitle-burn-settings") ?? "{}").state ?? {});
    assert.equal((await stored()).style.line_spacing, -5);

    await view.getByRole("tab", { name: "Export" }).click();
    await view.getByRole("combobox", { name: "Quality preset" }).click();
    await page.getByRole("option", { name: "Custom" }).click();
    const crf = view.getByRole("spinbutton", { name: "CRF" });
    await crf.click();
    await crf.press("ControlOrMeta+a");
    await page.keyboard.type("28");
    assert.equal(await crf.inputValue(), "28");
    await crf.press("Tab");
    assert.equal((await stored()).exportSettings.crf, 28);
    await crf.click();
    await crf.press("ControlOrMeta+a");
    await page.keyboard.type("12");
    assert.equal(await crf.inputValue(), "12");
    await crf.press("Enter");
    assert.equal(await crf.inputValue(), "18");
    assert.equal((await stored()).exportSettings.crf, 18);
    await context.close();
  });

  it("an unreadable subtitle, or one with no cue, says why by its slot and keeps Start disabled until another is chosen", async () => {
    const { context, page } = await openBurn({
      answers: {
        load_subtitle_burn_cues: {
          $seq: [
            { success: false, data: null, error: { code: "SUBTITLE_NOT_UTF8", message: "Subtitle cues could not be loaded: the file is not UTF-8 text; save it as UTF-8" } },
            ok({ cues: [], format: "srt", styled: false }),
            cuesOf("HELLO"),
          ],
        },
      },
    });
    await drop(page, ["/m/clip.mp4", "/m/broken.srt"]);
    const problem = page.getByTestId("burn-subtitle-problem");
    await problem.waitFor();
    // Worded from the refusal's code; the back end's English stays as the detail.
    assert.equal(await problem.textContent(), "This subtitle file cannot be read: the file is not UTF-8 text; save it as UTF-8");
    assert.equal(await problem.getAttribute("title"), "Subtitle cues could not be loaded: the file is not UTF-8 text; save it as UTF-8");
    assert.equal(await page.getByTestId("burn-subtitle-slot").getAttribute("data-invalid"), "true");
    // The font list has arrived (the font is all Start waits for besides the files).
    await page.getByRole("button", { name: "DejaVu Sans" }).waitFor();
    assert.equal(await page.getByTestId("burn-start").isDisabled(), true);
    await drop(page, ["/m/prose.srt"]);
    await page.getByText("This subtitle file holds no cues").waitFor();
    assert.equal(await page.getByTestId("burn-subtitle-slot").getAttribute("data-invalid"), "true");
    assert.equal(await page.getByTestId("burn-start").isDisabled(), true);
    await drop(page, ["/m/good.srt"]);
    await problem.waitFor({ state: "detached" });
    await page.waitForFunction(() => !document.querySelector('[data-testid="burn-start"]').disabled);
    await context.close();
  });
});

describe("live preview while paused", () => {
  it("draws the cue without play or seek: after the renderer starts, after a font change and after a resize", async () => {
    const { context, page, errors } = await openBurn();
    await drop(page, [blueVideo, "/m/a.srt"]);
    await waitForLog(page, "veilcast:update:done");
    const first = await drawnPixels(page, white);
    assert.ok(first.lower > 50, `text pixels after the start: ${first.lower}`);

    // Past the logger's one-second throttle, so the same names are sent again.
    await page.waitForTimeout(1100);
    await page.getByRole("button", { name: "DejaVu Sans" }).click();
    await page.getByRole("option", { name: "DejaVu Serif" }).click();
    await waitForLog(page, "veilcast:update:done", 2);
    const refont = await drawnPixels(page, white);
    assert.ok(refont.lower > 50, `text pixels after the font change: ${refont.lower}`);

    await page.waitForTimeout(1100);
    await page.setViewportSize({ width: 1100, height: 700 });
    await waitForLog(page, "veilcast:resize:redrawn");
    const resized = await drawnPixels(page, white);
    assert.ok(resized.lower > 50, `text pixels after the resize: ${resized.lower}`);
    assert.equal(await page.evaluate(() => document.querySelector("video").paused), true);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("font picker", () => {
  it("draws only the rows in view plus 16 and centres the chosen font", async () => {
    const chosen = FONTS[1502];
    const opened = await openBurn();
    const { page } = opened;
    await page.evaluate((f) => {
      const fontPreference = { font_id: f.id, font_path: f.path, font_index: 0, font_family: f.family, display_name: f.display_name, updated_at: "2026-01-01T00:00:00Z" };
      localStorage.setItem("subtitle-burn-settings", JSON.stringify({ state: { fontPreference }, version: 1 }));
    }, chosen);
    await page.reload();
    await shellReady(page);
    await page.getByRole("button", { name: "Subtitle Burn" }).click();
    await page.getByRole("button", { name: chosen.display_name }).click();
    const list = page.getByRole("listbox");
    await list.waitFor();
    await page.waitForTimeout(scaled(200));
    const { scrollTop, height, rows, selectedTop } = await list.evaluate((el) => {
      const sel = el.querySelector('[aria-selected="true"]');
      return {
        scrollTop: el.scrollTop,
        height: el.clientHeight,
        rows: el.querySelectorAll('[role="option"]').length,
        selectedTop: sel ? sel.getBoundingClientRect().top - el.getBoundingClientRect().top : null,
      };
    });
    assert.ok(rows <= Math.ceil(height / 32) + 16, `rows ${rows} for a list of ${height}px`);
    assert.ok(Math.abs(scrollTop - Math.max(0, 1502 * 32 - (height - 32) / 2)) <= 1, `scrollTop ${scrollTop}`);
    assert.ok(selectedTop !== null && Math.abs(selectedTop - (height - 32) / 2) <= 1, `selected row at ${selectedTop}`);
    await opened.context.close();
  });
});
