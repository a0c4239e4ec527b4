import { test } from "node:test";
import assert from "node:assert/strict";
import { loadSource } from "./load.mjs";

const { fileLanes } = await loadSource("screens/session");
const { sceneChanges } = await loadSource("scene-match");

test("a file-fed strip keeps one valid lane a side when its width changes", () => {
  const cases = [
    // lanes, new width, the file's channels -> lanes
    [[0], 2, 2, [0, 1]],
    [[0], 2, 1, [0, 0]],
    [[2], 2, 4, [2, 3]],
    [[3], 2, 4, [3, 3]],
    [[0, 1], 1, 2, [0]],
    [[1, 0], 1, 2, [1]],
    [[0], 2, undefined, [0, 0]],
    [undefined, 2, 2, [0, 1]],
    [[], 1, 2, [0]],
  ];
  for (const [lanes, width, channels, want] of cases) {
    assert.deepEqual(fileLanes(lanes, width, channels), want, `${JSON.stringify(lanes)} to width ${width} of a ${channels}-channel file`);
  }
});

test("the current scene is changed in the groups a recall would set, and not in the safe ones", () => {
  const strip = { id: "in1", name: "Tone", level: -6, mute: false, trim: 0, sends: [{ busId: "aux1", level: -80, pre: true }], inserts: [] };
  const doc = (over = {}, safe = {}) => ({
    schemaVersion: 2,
    channels: [{ ...strip, ...over }],
    master: { id: "main-lr", level: 0 },
    scenes: [{ id: "scene-01", name: "Verse", snapshot: { schemaVersion: 2, channels: [strip], master: { id: "main-lr", level: 0 }, fx: { a: 1 } } }],
    currentScene: "scene-01",
    safe: { levels: false, processing: false, routing: false, fx: false, ...safe },
    fx: { a: 1 },
  });
  assert.deepEqual(sceneChanges(doc()), []);
  assert.deepEqual(sceneChanges(doc({ level: -12 })), ["levels"]);
  assert.deepEqual(sceneChanges(doc({ level: -12 }, { levels: true })), []);
  assert.deepEqual(sceneChanges(doc({ trim: 3, sends: [{ busId: "aux1", level: 0, pre: true }] })), ["processing", "routing"]);
  assert.deepEqual(sceneChanges({ ...doc(), fx: { a: 2 } }), ["fx"]);
  assert.deepEqual(sceneChanges(doc({ name: "Vox" })), ["names"]);
  // A field the scene predates is not the scene's to judge; no current scene, nothing changed.
  assert.deepEqual(sceneChanges(doc({ delay: 5 })), []);
  assert.deepEqual(sceneChanges({ ...doc({ level: -12 }), currentScene: "" }), []);
});
