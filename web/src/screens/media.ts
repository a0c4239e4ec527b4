// File playback (load with progress, the file list, transport, loop) and take recording
// (folder, armed tracks, start and stop, every recorder member and the capture health).

import { actionButton, fieldTable, fmtField, fmtNum, h, localOnly, localReason, setClass, setText, type Field } from "../dom";
import type { Store } from "../store";
import type { RecorderPrefs } from "../rules";
import { takeFailure } from "../units";
import { rawRecordingReason } from "./mixer";

const PLAYBACK_FIELDS: readonly Field[] = [
  ["state", "State", "text"], ["playing", "Playing", "bool"], ["routingReady", "Routing applied", "bool"],
  ["positionSeconds", "Position", "seconds"], ["durationSeconds", "Length", "seconds"], ["frame", "Position (frames)", "int"],
  ["requestedFrame", "Requested position (frames)", "int"], ["durationFrames", "Length (frames)", "int"],
  ["sampleRate", "Sample rate", "rate"], ["loadedChannels", "Loaded channels", "int"], ["residentAudioBytes", "Audio in memory", "bytes"],
  ["looping", "Looping", "bool"], ["loopStartFrame", "Loop start (frames)", "int"], ["loopEndFrame", "Loop end (frames)", "int"],
  ["incomplete", "Incomplete", "bool"], ["error", "Error", "text"],
];
const RECORDING_FIELDS: readonly Field[] = [
  ["state", "State", "text"], ["active", "Busy", "bool"], ["takeDirectory", "Take folder", "text"], ["sampleRate", "Sample rate", "rate"],
  ["writtenFrames", "Frames written", "int"], ["acceptedFrames", "Frames accepted", "int"], ["committedFrames", "Frames committed", "int"],
  ["droppedFrames", "Frames dropped", "int"], ["firstDroppedFrame", "First dropped frame", "int"], ["queuedBlocks", "Blocks queued", "int"],
  ["queueBytes", "Queue", "bytes"], ["stallToleranceSeconds", "Stall tolerance", "seconds"], ["incomplete", "Incomplete", "bool"],
  ["captureIssue", "Capture issue", "bool"], ["error", "Error", "text"],
];
const HEALTH_FIELDS: readonly Field[] = [
  ["missingFrames", "Missing frames", "frames"], ["discontinuities", "Discontinuities", "int"],
  ["startupMissingFrames", "Frames missing at start", "frames"], ["xruns", "Xruns", "int"],
  ["renderDeadlineOverruns", "Render deadline overruns", "int"], ["sourceLost", "Source lost", "bool"],
  ["captureIssue", "Capture issue", "bool"], ["error", "Error", "text"],
];

/**
 * Why WAV files cannot be loaded now, or "" when they can: loading replaces the playback bank,
 * which needs stopped audio and recording.
 */
export function fileLoadLock(status: any): string {
  const audio = status?.audio?.running === true;
  const recording = status?.recording?.active === true;
  if (!audio && !recording) return "";
  const what = audio && recording ? "audio and recording" : audio ? "audio" : "recording";
  return `Loading files needs stopped audio and recording: stop ${what} first.`;
}

/**
 * Why Play would be refused now, or "" when it would not: files play through the prepared graph,
 * which stopping audio clears.
 */
export function playLock(status: any, lan: boolean): string {
  if (!status || (status.audio?.running === true && Array.isArray(status.meters) && status.meters.length > 0)) return "";
  return lan ? "Start audio on the stage computer to play files" : "Start audio to play files";
}

/** Frames as seconds at the playback rate, as the transport shows them (to the millisecond). */
function framesToSeconds(frames: unknown, rate: number): string {
  return typeof frames === "number" && rate > 0 ? String(Number((frames / rate).toFixed(3))) : "";
}

export class PlaybackScreen {
  readonly id = "playback";
  readonly title = "Playback";
  readonly el: HTMLElement;
  private readonly table = fieldTable(PLAYBACK_FIELDS);
  private readonly files: HTMLElement;
  private readonly progress: HTMLProgressElement;
  private readonly seek: HTMLInputElement;
  private readonly loopStart: HTMLInputElement;
  private readonly loopEnd: HTMLInputElement;
  private readonly loopOn: HTMLInputElement;
  private readonly loopNote: HTMLElement;
  private readonly loadBtn: HTMLButtonElement;
  private readonly playBtn: HTMLButtonElement;
  private readonly lock: HTMLElement;
  private lockText = "";
  private readonly typed = new Set<HTMLInputElement>();
  private filesKey = "";

  constructor(private readonly store: Store) {
    const lan = store.lan;
    this.files = h("tbody");
    this.progress = h("progress", { max: 1, value: 0, class: "job-progress" });
    this.seek = h("input", { type: "range", min: 0, max: 1, step: 1, value: 0, "aria-label": "Position", class: "wide" });
    // A refused move of the position or the loop shows again what the stage computer holds.
    const held = () => this.store.status?.playback ?? {};
    this.seek.addEventListener("change", () => void this.store.call("seekPlayback", { frame: Number(this.seek.value) }).then((r) => {
      if (!r.ok) this.seek.value = String(held().frame ?? 0);
    }));
    // The loop's bounds in seconds, as the transport's position and length; frames on the wire.
    this.loopStart = h("input", { type: "number", min: 0, step: 0.001, value: 0, "aria-label": "Loop start (seconds)" });
    this.loopEnd = h("input", { type: "number", min: 0, step: 0.001, value: 0, "aria-label": "Loop end (seconds)" });
    const loopOn = h("input", { type: "checkbox", "aria-label": "Loop" });
    this.loopOn = loopOn;
    // Bounds typed and not yet sent say so, so that they never pass for what the stage computer
    // holds; the line keeps its place when empty, so that saying it moves nothing.
    this.loopNote = h("p", { class: "loop-note", id: "loop-note", role: "status", "data-loop-note": "" });
    const toFrames = (input: HTMLInputElement) => Math.max(0, Math.round((Number(input.value) || 0) * (Number(this.store.status?.playback?.sampleRate) || 0)));
    const sendLoop = () => {
      // Typed bounds are the engineer's until sent; from then on the fields show what is held.
      this.typed.clear();
      this.markTyped();
      void this.store.call("setPlaybackLoop", { enabled: loopOn.checked, startFrame: toFrames(this.loopStart), endFrame: toFrames(this.loopEnd) }).then((r) => {
        if (r.ok) return;
        const pb = held();
        loopOn.checked = pb.looping === true;
        const rate = Number(pb.sampleRate) || 0;
        this.loopStart.value = framesToSeconds(pb.loopStartFrame, rate);
        this.loopEnd.value = framesToSeconds(pb.loopEndFrame, rate);
      });
    };
    loopOn.addEventListener("change", sendLoop);
    for (const bound of [this.loopStart, this.loopEnd]) {
      bound.setAttribute("aria-describedby", "loop-note");
      bound.addEventListener("input", () => {
        this.typed.add(bound);
        this.markTyped();
      });
      bound.addEventListener("change", () => loopOn.checked && sendLoop());
    }
    const btn = (label: string, method: string, params: object = {}, local = false, cls = "") => {
      const b = actionButton(label, () => this.store.call(method, params), cls);
      b.dataset.action = method;
      return local ? localOnly(b, lan) : b;
    };
    this.loadBtn = btn("Load WAV files…", "loadPlayback", {}, true);
    this.playBtn = btn("▶ Play", "playPlayback", {}, false, "primary big");
    // Why a control is locked stands in the band at the screen's head, so it moves nothing.
    this.lock = h("p", { class: "lock-reason head-note", "data-lock": "playback", role: "status" });
    this.el = h("section", { class: "screen playback", "data-screen": this.id },
      this.lock,
      h("div", { class: "toolbar" },
        this.loadBtn,
        btn("Unload", "unloadPlayback", {}, true),
        this.playBtn,
        btn("■ Stop", "stopPlayback", {}, false, "big"),
        this.progress),
      localReason(lan),
      h("div", { class: "form-row" }, h("label", { class: "wide" }, "Position ", this.seek)),
      h("div", { class: "form-row" }, h("label", { class: "check" }, loopOn, " Loop"), h("label", {}, "from ", this.loopStart, " s"), h("label", {}, "to ", this.loopEnd, " s")),
      this.loopNote,
      h("h3", { text: "Files" }),
      h("table", { class: "grid" }, h("thead", {}, h("tr", {}, ...["Id", "File", "Channels", "First lane", "Sample rate", "Length"].map((t) => h("th", { text: t })))), this.files),
      h("h3", { text: "Transport" }), this.table.el);
  }

  /** Marks the loop bounds typed and not yet sent, and says what sends them. */
  private markTyped(): void {
    for (const bound of [this.loopStart, this.loopEnd]) {
      if (this.typed.has(bound)) bound.dataset.unsent = "1";
      else delete bound.dataset.unsent;
    }
    setText(this.loopNote, this.typed.size === 0 ? "" : this.loopOn.checked ? "Not applied until Enter." : "Not applied until Loop is on.");
  }

  update(): void {
    const st = this.store.status;
    if (!st) return;
    const pb = st.playback ?? {};
    this.table.update(pb);
    // Loading and playing are disabled, with the reason at the screen's head, while they would be
    // refused (the LAN never loads). Loading wants audio stopped and playing wants it running.
    const load = this.store.lan ? "" : fileLoadLock(st);
    const play = playLock(st, this.store.lan);
    const lock = load || play;
    if (lock !== this.lockText) {
      this.lockText = lock;
      setText(this.lock, lock);
      if (!this.store.lan) {
        this.loadBtn.disabled = load !== "";
        this.loadBtn.title = load;
      }
      this.playBtn.disabled = play !== "";
      this.playBtn.title = play;
    }
    const rate = Number(pb.sampleRate) || 0;
    for (const [bound, frames] of [[this.loopStart, pb.loopStartFrame], [this.loopEnd, pb.loopEndFrame]] as const) {
      if (document.activeElement !== bound && !this.typed.has(bound)) bound.value = framesToSeconds(frames, rate);
    }
    if (document.activeElement !== this.loopOn) this.loopOn.checked = pb.looping === true;
    this.markTyped();
    const job = st.controlJob ?? {};
    this.progress.value = job.busy && job.method === "loadPlayback" ? Number(job.phaseProgress) || 0 : 0;
    const max = String(Math.max(1, pb.durationFrames ?? 1));
    if (this.seek.max !== max) this.seek.max = max;
    if (document.activeElement !== this.seek) this.seek.value = String(pb.frame ?? 0);
    const files: any[] = Array.isArray(pb.files) ? pb.files : [];
    const key = JSON.stringify(files);
    if (key !== this.filesKey) {
      this.filesKey = key;
      this.typed.clear(); // other files: bounds typed for the old ones mean nothing now
      this.markTyped();
      this.files.replaceChildren(...files.map((f) => {
        const { id, path, name, channels, firstLane, sampleRate, originalFrames } = f ?? {};
        // The file's own length: its frames at its own rate.
        const seconds = typeof originalFrames === "number" && sampleRate > 0 ? originalFrames / sampleRate : undefined;
        return h("tr", { "data-file": String(id) }, h("td", { text: String(id) }), h("td", { text: String(path ?? name ?? "") }),
          h("td", { text: fmtNum(channels) }), h("td", { text: fmtNum(firstLane) }), h("td", { text: fmtField(sampleRate, "rate") }),
          h("td", { text: fmtField(seconds, "seconds") }));
      }));
    }
  }
}

export class RecordingScreen {
  readonly id = "recording";
  readonly title = "Recording";
  readonly el: HTMLElement;
  private readonly table = fieldTable(RECORDING_FIELDS);
  private readonly health = fieldTable(HEALTH_FIELDS, "kv health");
  private readonly armed: HTMLElement;
  private readonly dir: HTMLInputElement;
  private readonly mode: HTMLSelectElement;
  private readonly tap: HTMLSelectElement;
  private readonly mainArmed: HTMLInputElement;
  private readonly save: HTMLButtonElement;
  private readonly folderLock: HTMLElement;
  private readonly failure: HTMLElement;
  private readonly notRaw: HTMLElement;
  private generation = -1;
  private folderLocked = "";

  constructor(private readonly store: Store) {
    const lan = store.lan;
    this.armed = h("p", { class: "armed" });
    this.notRaw = h("p", { class: "lock-reason", "data-not-raw": "" });
    // Kept in place when empty, so that a failure said there moves no control.
    this.failure = h("p", { class: "take-failure", role: "status", "data-take-failure": "" });
    this.folderLock = h("p", { class: "lock-reason head-note", "data-lock": "recorder", role: "status" });
    this.dir = localOnly(h("input", { type: "text", class: "wide", placeholder: "/absolute/folder", "aria-label": "Recording folder" }), lan);
    this.mode = localOnly(h("select", { "aria-label": "Mode" }, h("option", { value: "multitrack", text: "Multitrack" }), h("option", { value: "stereo", text: "Stereo" })), lan);
    this.tap = localOnly(h("select", { "aria-label": "Tap" }, ...[["rawInput", "Raw input"], ["preFader", "Pre-fader"], ["postFader", "Post-fader"]].map(([v, t]) => h("option", { value: v, text: t }))), lan);
    this.mainArmed = localOnly(h("input", { type: "checkbox", "aria-label": "Record main" }), lan);
    const save = localOnly(actionButton("Keep settings", () => this.savePrefs()), lan);
    save.dataset.action = "saveRecorderPrefs";
    this.save = save;
    const start = actionButton("● Record", () => this.start(), "rec big");
    start.dataset.action = "startRecording";
    const stop = actionButton("■ Stop recording", () => this.store.call("stopRecording", {}), "big");
    stop.dataset.action = "stopRecording";
    this.el = h("section", { class: "screen recording", "data-screen": this.id },
      this.folderLock,
      h("div", { class: "toolbar" }, start, stop),
      this.failure,
      localReason(lan),
      h("div", { class: "form-row" }, h("label", { class: "wide" }, "Folder ", this.dir), h("label", {}, "Mode ", this.mode), h("label", {}, "Tap ", this.tap),
        h("label", { class: "check" }, this.mainArmed, " main"), save),
      this.armed,
      this.notRaw,
      h("h3", { text: "Recorder" }), this.table.el,
      h("h3", { text: "Capture health" }), this.health.el);
  }

  private prefs(): RecorderPrefs {
    return { mode: this.mode.value as RecorderPrefs["mode"], tap: this.tap.value as RecorderPrefs["tap"], mainArmed: this.mainArmed.checked, directory: this.dir.value };
  }

  private savePrefs() {
    return this.store.call("uiPatch", { uiPatch: { entityId: "session", key: "recorder", value: this.prefs() }, baseRevision: Math.max(0, this.store.revision) });
  }

  private armedIds(): string[] {
    return (this.store.ui?.channels ?? []).filter((c) => c.arm === true).map((c) => c.id);
  }

  private start() {
    const directory = this.store.lan ? this.store.ui?.recorder?.directory ?? "" : this.dir.value;
    return this.store.call("startRecording", { nodeIds: this.armedIds(), directory });
  }

  update(): void {
    const ui = this.store.ui;
    if (ui && this.generation !== this.store.uiGeneration) {
      this.generation = this.store.uiGeneration;
      const r = ui.recorder;
      if (r && document.activeElement !== this.dir) {
        this.dir.value = r.directory ?? "";
        this.mode.value = r.mode ?? "multitrack";
        this.tap.value = r.tap ?? "rawInput";
        this.mainArmed.checked = r.mainArmed === true;
      }
      const ids = this.armedIds();
      setText(this.armed, ids.length ? `Armed: ${ids.join(", ")}` : "No tracks armed: use ARM on the channel strips.");
      // Raw recording takes physical inputs only: the channels it cannot take, and why.
      const notRaw = (ui.channels ?? []).map(rawRecordingReason).filter((t) => t !== "");
      setText(this.notRaw, notRaw.length ? `Cannot be recorded raw: ${notRaw.join("; ")}.` : "");
    }
    const st = this.store.status;
    const rec = st?.recording;
    if (!rec) return;
    // The folder is configuration: the stage computer takes it only while audio is stopped.
    if (!this.store.lan) {
      const locked = st.audio?.running === true || rec.active === true ? "Stop audio to change the recording folder or mode" : "";
      if (locked !== this.folderLocked) {
        this.folderLocked = locked;
        for (const el of [this.dir, this.mode, this.tap, this.mainArmed, this.save]) {
          el.disabled = locked !== "";
          el.title = locked;
        }
        setText(this.folderLock, locked);
      }
    }
    // A failed take is said in plain words, with what was kept, until the next take starts.
    const failed = takeFailure(rec);
    setText(this.failure, failed ? failed.text : "");
    setClass(this.failure, "bad", !!failed);
    this.table.update(rec);
    this.health.update(rec.captureHealth ?? {});
  }
}
