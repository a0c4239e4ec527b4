// Values as an engineer reads and types them: dB with a true minus sign, Hz and kHz, ms, ratios;
// and the scales that put them on a control's travel (log for frequencies and Q, linear else).

export const MINUS = "\u2212";

/** "dB span": a width in dB that is never a gain (a gate's range, a compressor's knee). */
export type Unit = "dB" | "dB span" | "Hz" | "ms" | "ratio" | "q" | "%";

export interface Scale {
  min: number;
  max: number;
  log?: boolean;
}

/** Where a value sits on its control's travel, 0 to 1. */
export function valueToPos(v: number, s: Scale): number {
  const x = Math.min(s.max, Math.max(s.min, v));
  if (s.log) return Math.log(x / s.min) / Math.log(s.max / s.min);
  return (x - s.min) / (s.max - s.min);
}

/** The value at a point of the travel, 0 to 1. */
export function posToValue(pos: number, s: Scale): number {
  const p = Math.min(1, Math.max(0, pos));
  if (s.log) return s.min * Math.pow(s.max / s.min, p);
  return s.min + p * (s.max - s.min);
}

const signed = (v: number, digits: number): string => {
  const t = Math.abs(v).toFixed(digits);
  if (Number(t) === 0) return t;
  return (v < 0 ? MINUS : "+") + t;
};

/** A fader or send level: "−6.0 dB", "+3.5 dB", "0.0 dB"; the bottom of the fader is "−∞ dB". */
export function fmtLevel(db: number, offAt = -80): string {
  if (!Number.isFinite(db) || db <= offAt) return `${MINUS}∞ dB`;
  return `${signed(db, 1)} dB`;
}

/** A value with its unit, as shown beside a control and in its entry field. */
export function fmtValue(v: number, unit: Unit): string {
  if (!Number.isFinite(v)) return "–";
  switch (unit) {
    case "dB":
      return `${signed(v, 1)} dB`;
    case "dB span":
      return `${Math.abs(v).toFixed(1)} dB`;
    case "Hz":
      return v >= 1000 ? `${trim(v / 1000, v >= 10000 ? 1 : 2)} kHz` : `${Math.round(v)} Hz`;
    case "ms":
      return `${trim(v, v < 10 ? 2 : v < 100 ? 1 : 0)} ms`;
    case "ratio":
      return `${trim(v, 1)}:1`;
    case "q":
      return trim(v, 2);
    case "%":
      return `${trim(v, 1)} %`;
  }
}

function trim(v: number, digits: number): string {
  return String(Number(v.toFixed(digits)));
}

/**
 * A typed value: a number with or without the unit ("80", "80 Hz", "2.5k", "2.5 kHz", "−6 dB",
 * "4:1", "1.5 s" for ms). Null when the text is not a value of that unit.
 */
export function parseValue(text: string, unit: Unit): number | null {
  const t = text.trim().replace(/\u2212/g, "-").replace(/,/g, ".").toLowerCase();
  const m = /^([+-]?(?:\d+\.?\d*|\.\d+))\s*([a-z%:]*)\s*(1?)$/.exec(t);
  if (!m) return null;
  let v = Number(m[1]);
  const suffix = m[2];
  if (!Number.isFinite(v)) return null;
  const ok = (...allowed: string[]) => allowed.includes(suffix);
  switch (unit) {
    case "dB":
    case "dB span":
      if (!ok("", "db")) return null;
      break;
    case "Hz":
      if (ok("k", "khz")) v *= 1000;
      else if (!ok("", "hz")) return null;
      break;
    case "ms":
      if (ok("s")) v *= 1000;
      else if (!ok("", "ms")) return null;
      break;
    case "ratio":
      if (!ok("", ":")) return null;
      break;
    case "q":
      if (!ok("", "q")) return null;
      break;
    case "%":
      if (!ok("", "%")) return null;
      break;
  }
  if (m[3] && unit !== "ratio") return null;
  return v;
}

/** A meter or fader mark: "0", "−10", "+5" reads as "5", and the bottom of a fader as "−∞". */
export function markText(db: number): string {
  if (!Number.isFinite(db)) return `${MINUS}∞`;
  return db < 0 ? `${MINUS}${Math.abs(db)}` : String(db);
}

// ---- a failed take in plain words ----

/** Error numbers the recorder's file operations report, as an engineer reads them. */
const SYSTEM_ERRORS: Record<number, string> = {
  28: "the disk is full",
  122: "the disk quota is used up",
  27: "a track file reached the largest size allowed",
  30: "the disk is read-only",
  5: "the disk reported a read/write error",
  2: "the take's folder is gone",
  13: "the program may not write to the recording folder",
};

const FILES_GONE = "the take's files were removed or replaced on disk";
const FILES_MOVED = "the take's files were moved or renamed on disk";

/** Why a take stopped, in plain words, from the recorder's own error text. */
export function takeFailureReason(error: string): string {
  const sys = /\(system error (\d+)\)/.exec(error);
  if (sys) {
    const known = SYSTEM_ERRORS[Number(sys[1])];
    if (known) return known;
  }
  if (/moved or renamed/i.test(error)) return FILES_MOVED;
  if (/removed|replaced/i.test(error)) return FILES_GONE;
  if (/queue overrun/i.test(error)) return "the disk could not keep up and the recording queue overflowed";
  if (/stall/i.test(error)) return "the disk writer stalled";
  if (/source stopped|source lost/i.test(error)) return "the audio source stopped";
  if (/disk writer|write failed|flush failed|Cannot open recording file/i.test(error)) return "writing to the disk failed";
  if (/Invalid raw source block/i.test(error)) return "the audio source sent a block the recorder cannot take";
  return error ? `the recorder failed (${error})` : "the recorder failed";
}

/** The capture health's end record when the take's folder itself is gone from disk. */
const FOLDER_GONE = /take folder is gone from disk/;

/**
 * The recorder's state as the engineer must hear it when a take failed: "Take stopped: the disk
 * is full. 5.0 s kept in Take-…". Null while no take has failed (a later take clears it). Audio is
 * said to be kept only in files that still stand: a take whose folder is gone kept nothing, and
 * one whose files were removed or replaced had its seconds written to files no longer vouched for.
 */
export function takeFailure(rec: any): { reason: string; text: string; keptSeconds: number; folder: string } | null {
  if (!rec || typeof rec !== "object") return null;
  const error = typeof rec.error === "string" ? rec.error : "";
  const healthError = typeof rec.captureHealth?.error === "string" ? rec.captureHealth.error : "";
  const folderGone = FOLDER_GONE.test(healthError) || FOLDER_GONE.test(error);
  // Finalising after a writer fault is the failure on its way to "failed": said at once.
  const writerFault = error !== "" && !/^Audio /.test(error);
  const failed = rec.state === "failed" || (rec.state === "finalizing" && rec.incomplete === true && writerFault) ||
    // Stopped before the writer saw it: the folder went with the take all the same.
    (rec.state === "complete" && folderGone);
  if (!failed) return null;
  const rate = Number(rec.sampleRate) > 0 ? Number(rec.sampleRate) : 0;
  const frames = Number(rec.committedFrames) || 0;
  const path = typeof rec.takeDirectory === "string" ? rec.takeDirectory : "";
  const folder = path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";
  const reason = takeFailureReason(error);
  if (folderGone || reason === SYSTEM_ERRORS[2]) {
    const what = `the take's folder${folder ? ` ${folder}` : ""} is gone from disk`;
    return { reason: what, text: `Take stopped: ${what}. Nothing was kept.`, keptSeconds: 0, folder };
  }
  const keptSeconds = rate ? frames / rate : 0;
  const secs = `${keptSeconds.toFixed(1)} s`;
  if (frames > 0 && rate && reason === FILES_GONE) {
    // The files at the take's paths are not the ones written: what was written cannot be vouched for.
    return { reason, text: `Take stopped: ${reason}. ${secs} had been written to ${folder || "the take"}; what is there now cannot be vouched for.`, keptSeconds: 0, folder };
  }
  if (frames > 0 && rate && reason === FILES_MOVED) {
    // The files stand, set back to the last commit, wherever they were moved to.
    return { reason, text: `Take stopped: ${reason}. ${secs} kept in the moved files${folder ? ` (the take began as ${folder})` : ""}.`, keptSeconds, folder };
  }
  const kept = frames > 0 && rate ? `${secs} kept${folder ? ` in ${folder}` : ""}` : `Nothing was kept${folder ? ` (${folder})` : ""}`;
  return { reason, text: `Take stopped: ${reason}. ${kept}.`, keptSeconds, folder };
}
