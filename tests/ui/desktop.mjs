// The desktop page in Chromium: the harness stands in for the program's window (--desktop 1) and
// this file for its web view's bridge. The page posts requests as window messages, they go to
// the harness's standard input and run there as local requests; replies and ten status events a
// second come back as window messages, as the program delivers them. The file dialogs are a seam:
// the test says beforehand what the next dialog picks (nothing picked: the dialog was cancelled).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { loadSource } from "../../web/test/load.mjs";
import { harnessPath, root } from "./support.mjs";

const STATUS_ID = -1;

/** A mono or stereo 16-bit WAV of `seconds` of silence at `rate`, written to `path`. */
export function writeWav(path, { seconds, rate = 48000, channels = 2 }) {
  const frames = Math.round(seconds * rate);
  const data = frames * channels * 2;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0); b.writeUInt32LE(36 + data, 4); b.write("WAVE", 8);
  b.write("fmt ", 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * channels * 2, 28); b.writeUInt16LE(channels * 2, 32); b.writeUInt16LE(16, 34);
  b.write("data", 36); b.writeUInt32LE(data, 40);
  writeFileSync(path, b);
  return path;
}

/** The demo session's document with `strips` tone channels, as applySession params. */
export async function demoParams(strips = 1) {
  const R = await loadSource("rules");
  const { demoSession } = await import("../../web/tools/demo-session.mjs");
  return demoSession(R, strips);
}

/**
 * Starts the harness in desktop mode with a session; resolves with the stage: its folder (for
 * WAV and session files), `dialog` (what the next file dialog picks), `call` (a local request
 * from the test itself), `open(context)` (the desktop page in a new page of that context) and
 * the LAN's `port` and `password`.
 */
export async function startDesktopStage({ session, startAudio = true }) {
  const dir = mkdtempSync(join(tmpdir(), "ruvi-desktop-"));
  const sessionFile = join(dir, "session.json");
  writeFileSync(sessionFile, JSON.stringify(session));
  const password = randomBytes(9).toString("hex");
  const args = ["--ui", join(root, "ui"), "--password", password, "--session", sessionFile,
    "--start-audio", startAudio ? "1" : "0", "--desktop", "1"];
  const child = spawn(harnessPath(), args, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const pages = new Set();
  const own = new Map();
  let ownId = 1 << 30;
  let ready;
  const port = new Promise((resolve, reject) => {
    ready = resolve;
    child.once("exit", (code) => reject(new Error(`stage exited ${code}: ${stderr}`)));
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = /^ready (\d+)$/.exec(line);
    if (m) return ready(Number(m[1]));
    if (!line.startsWith("reply ")) return;
    const text = line.slice(6);
    const reply = JSON.parse(text);
    if (own.has(reply.id)) {
      own.get(reply.id)(reply);
      own.delete(reply.id);
      return;
    }
    const message = reply.id === STATUS_ID && reply.ok
      ? { ruviBridge: "event", text: JSON.stringify({ event: "status", result: reply.result }) }
      : { ruviBridge: "reply", text };
    for (const page of pages) void page.evaluate((msg) => window.postMessage(msg, location.origin), message).catch(() => undefined);
  });
  const send = (request) => child.stdin.write(`${JSON.stringify(request)}\n`);
  const ticker = setInterval(() => pages.size && send({ id: STATUS_ID, method: "getControlState", params: {} }), 100);
  const stage = {
    dir,
    port: await port,
    /** The LAN login, for a LAN page beside the desktop one. */
    password,
    /** What the next file dialog picks: {paths} for WAV files, {path} for a session; null cancels. */
    dialog: null,
    call(method, params = {}) {
      const id = ++ownId;
      return new Promise((resolve) => {
        own.set(id, resolve);
        send({ id, method, params });
      });
    },
    async open(context) {
      const page = await context.newPage();
      await page.exposeFunction("__ruviDesktopRequest", (text) => {
        const request = JSON.parse(text);
        const p = request.params ?? {};
        const dialog = ["loadPlayback", "loadSession", "saveSession"].includes(request.method) &&
          !("paths" in p) && !("path" in p);
        if (dialog) {
          const picked = stage.dialog;
          stage.dialog = null;
          if (!picked) {
            const cancelled = JSON.stringify({ id: request.id, ok: true, result: { cancelled: true } });
            void page.evaluate((t) => window.postMessage({ ruviBridge: "reply", text: t }, location.origin), cancelled);
            return;
          }
          request.params = { ...p, ...picked };
        }
        send(request);
      });
      await page.addInitScript(() => {
        const mark = () => document.documentElement?.setAttribute("data-ruvi-bridge", "1");
        mark();
        document.addEventListener("readystatechange", mark);
        window.addEventListener("message", (e) => {
          if (e.source === window && e.data && e.data.ruviBridge === "request") window.__ruviDesktopRequest(e.data.text);
        });
      });
      pages.add(page);
      page.on("close", () => pages.delete(page));
      await page.goto(`http://127.0.0.1:${stage.port}/`);
      return page;
    },
    async stop() {
      clearInterval(ticker);
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const code = await done;
      rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
  return stage;
}
