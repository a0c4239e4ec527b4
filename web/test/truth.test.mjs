// What the page says about refused changes and failed takes, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { loadSource } from "./load.mjs";

const U = await loadSource("units");
const R = await loadSource("rules");
const S = await loadSource("store");

const root = new URL("../../", import.meta.url);

/** A text constant of the core, read from its header, so that the cases use the core's own words. */
function coreText(header, name) {
  const m = new RegExp(`${name}(?:\\[\\])?\\s*=\\s*"([^"]+)"`).exec(readFileSync(new URL(header, root), "utf8"));
  if (!m) throw new Error(`${name} not found in ${header}`);
  return m[1];
}

test("a failed take is said in plain words with what was kept, and nothing else counts as failed", () => {
  const take = "/takes/Take-20261211-180102-123-4567";
  const rec = (over) => ({ state: "failed", error: "", committedFrames: 240000, sampleRate: 48000, takeDirectory: take, incomplete: true, ...over });
  // The writer's failure when a take's files are not the ones it writes, and the capture health's
  // end record when the take's folder itself is gone.
  const filesGone = coreText("media/raw_recorder.h", "kTakeFilesGoneText");
  const folderGone = coreText("app/capture_health.h", "kCaptureHealthFolderGoneText");
  const filesMoved = coreText("media/raw_recorder.h", "kTakeFilesMovedText");
  const folderMoved = coreText("app/capture_health.h", "kCaptureHealthFolderMovedText");
  const health = (error) => ({ captureHealth: { captureIssue: true, error } });
  const notVouched = "Take stopped: the take's files were removed or replaced on disk. 5.0 s had been written to Take-20261211-180102-123-4567; what is there now cannot be vouched for.";
  const nothingKept = "Take stopped: the take's folder Take-20261211-180102-123-4567 is gone from disk. Nothing was kept.";
  // [recording member, what the page says (null: no failure)]
  const cases = [
    [rec({ error: "Recording write failed (system error 28)" }), "Take stopped: the disk is full. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording flush failed (system error 122)" }), "Take stopped: the disk quota is used up. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording write failed (system error 27)" }), "Take stopped: a track file reached the largest size allowed. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording queue overrun; take incomplete and capture stopped" }), "Take stopped: the disk could not keep up and the recording queue overflowed. 5.0 s kept in Take-20261211-180102-123-4567."],
    // Files removed or replaced: nothing on disk is vouched for, while the folder is not known
    // gone (the stop still runs) and once it is known to stand; once it is known gone, nothing was kept.
    [rec({ error: filesGone }), notVouched],
    [rec({ state: "finalizing", error: filesGone }), notVouched],
    [rec({ error: filesGone, ...health("") }), notVouched],
    [rec({ error: filesGone, ...health(folderGone) }), nothingKept],
    [rec({ committedFrames: 0, error: filesGone }), "Take stopped: the take's files were removed or replaced on disk. Nothing was kept (Take-20261211-180102-123-4567)."],
    [rec({ error: "Recording write failed (system error 2)" }), nothingKept],
    // Moved or renamed: the files stand where they went, set back to the last commit.
    [rec({ error: filesMoved, ...health(folderMoved) }), "Take stopped: the take's files were moved or renamed on disk. 5.0 s kept in the moved files (the take began as Take-20261211-180102-123-4567)."],
    [rec({ committedFrames: 0, error: filesMoved }), "Take stopped: the take's files were moved or renamed on disk. Nothing was kept (Take-20261211-180102-123-4567)."],
    // Stopped before the writer saw its folder go: complete, and still nothing was kept.
    [rec({ state: "complete", error: folderGone, incomplete: true, ...health(folderGone) }), nothingKept],
    // Still finalising, the writer's fault is known already: said at once.
    [rec({ state: "finalizing", error: "Recording disk writer/preparation failed" }), "Take stopped: writing to the disk failed. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ committedFrames: 0, error: "Cannot open recording file (system error 13)" }), "Take stopped: the program may not write to the recording folder. Nothing was kept (Take-20261211-180102-123-4567)."],
    [rec({ error: "Something new (system error 99)" }), "Take stopped: the recorder failed (Something new (system error 99)). 5.0 s kept in Take-20261211-180102-123-4567."],
    // A take stopped on purpose, one that records, and a capture issue are no failure.
    [rec({ state: "finalizing", error: "", incomplete: false }), null],
    [rec({ state: "finalizing", error: "Audio acquisition reported missing frames or xruns; raw files are retained" }), null],
    [rec({ state: "complete", error: "" }), null],
    [rec({ state: "complete", error: "Could not save capture-health.json; audio files retained", ...health("Could not save capture-health.json; audio files retained") }), null],
    [rec({ state: "recording", error: "" }), null],
    [undefined, null],
  ];
  for (const [r, said] of cases) assert.equal(U.takeFailure(r)?.text ?? null, said, JSON.stringify(r));
});

test("a refused value drops what was queued behind it and reports itself once the control is free", async () => {
  const sent = [];
  const refused = [];
  let answer;
  const c = new R.Coalescer((v) => {
    sent.push(v);
    return new Promise((r) => (answer = r));
  }, (v) => refused.push([v, c.busy]));
  c.push(1);
  c.push(2);
  c.push(3);
  answer({ ok: false, error: "No prepared graph" });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(sent, [1], "3 was built on the refused 1 and is never sent");
  assert.deepEqual(refused, [[1, false]]);
  c.push(4);
  answer({ ok: true });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(sent, [1, 4]);
  assert.deepEqual(refused, [[1, false]], "an accepted value is no refusal");
});

test("a refused patch puts back exactly what it replaced", () => {
  const ui = { schemaVersion: 2, channels: [{ id: "in1", level: -6 }], dcas: [{ id: "dca1", level: 0 }], cueMode: "PFL" };
  // [patch, the document after the patch was put back]
  const cases = [
    { entityId: "in1", key: "level", value: 8.5 },
    { entityId: "in1", key: "pan", value: 40 }, // absent before: absent again
    { entityId: "dca1", key: "mute", value: true },
    { entityId: "session", key: "cueMode", value: "AFL" },
  ];
  for (const patch of cases) {
    const doc = structuredClone(ui);
    const held = R.patchTarget(doc, patch);
    R.applyPatchLocally(doc, patch);
    assert.notDeepEqual(doc, ui);
    R.restorePatchTarget(doc, patch, held);
    assert.deepEqual(doc, ui, JSON.stringify(patch));
  }
});

test("the live controls are locked, with the reason, only while no graph is prepared", () => {
  assert.equal(S.liveLockReason(null, false), "");
  assert.equal(S.liveLockReason({ meters: [{ nodeId: "in1" }] }, false), "");
  assert.equal(S.liveLockReason({ meters: [] }, false), "Start audio to change the mix");
  assert.equal(S.liveLockReason({ meters: [] }, true), "Start audio on the stage computer to change the mix");
});
