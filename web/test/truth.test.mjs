// What the page says about refused changes and failed takes, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadSource } from "./load.mjs";

const U = await loadSource("units");
const R = await loadSource("rules");
const S = await loadSource("store");

test("a failed take is said in plain words with what was kept, and nothing else counts as failed", () => {
  const take = "/takes/Take-20261211-180102-123-4567";
  const rec = (over) => ({ state: "failed", error: "", committedFrames: 240000, sampleRate: 48000, takeDirectory: take, incomplete: true, ...over });
  // [recording member, what the page says (null: no failure)]
  const cases = [
    [rec({ error: "Recording write failed (system error 28)" }), "Take stopped: the disk is full. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording flush failed (system error 122)" }), "Take stopped: the disk quota is used up. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording write failed (system error 27)" }), "Take stopped: a track file reached the largest size allowed. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "Recording queue overrun; take incomplete and capture stopped" }), "Take stopped: the disk could not keep up and the recording queue overflowed. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ error: "The take's files were removed or replaced on disk" }), "Take stopped: the take's files were removed or replaced on disk. 5.0 s kept in Take-20261211-180102-123-4567."],
    // Still finalising, the writer's fault is known already: said at once.
    [rec({ state: "finalizing", error: "Recording disk writer/preparation failed" }), "Take stopped: writing to the disk failed. 5.0 s kept in Take-20261211-180102-123-4567."],
    [rec({ committedFrames: 0, error: "Cannot open recording file (system error 13)" }), "Take stopped: the program may not write to the recording folder. Nothing was kept (Take-20261211-180102-123-4567)."],
    [rec({ error: "Something new (system error 99)" }), "Take stopped: the recorder failed (Something new (system error 99)). 5.0 s kept in Take-20261211-180102-123-4567."],
    // A take stopped on purpose, one that records, and a capture issue are no failure.
    [rec({ state: "finalizing", error: "", incomplete: false }), null],
    [rec({ state: "finalizing", error: "Audio acquisition reported missing frames or xruns; raw files are retained" }), null],
    [rec({ state: "complete", error: "" }), null],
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
