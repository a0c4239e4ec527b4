// The console shows only what is so, and a message never moves a control: refused changes go
// back to the held value, live controls say before the touch that audio must run, meters go grey
// when audio stops or stalls, no text in a strip is cut, channels that cannot be recorded raw say
// so at their ARM button, and a take that fails is said in plain words with what was kept.
// Debian's Chromium on the LAN path against the real control core on 127.0.0.1; the stage's
// audio is stopped (SIGUSR1) and its render callbacks held (SIGUSR2) through the harness.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { coreMissing, lanToken, launchDevice, nextFrames, saveShot, startStage, store, waitFor, withToken } from "./support.mjs";
import { loadSource } from "../../web/test/load.mjs";
import { demoSession } from "../../web/tools/demo-session.mjs";

const skip = await coreMissing();
const R = await loadSource("rules");
const M = "\u2212";
const PLUGIN = "/usr/lib/vst3/ZamCompX2.vst3";

const SIZES = [
  { name: "1280x800", width: 1280, height: 800, touch: false },
  { name: "1024x768", width: 1024, height: 768, touch: false },
  { name: "768x1024", width: 768, height: 1024, touch: true },
];

/**
 * The harness with a session of its own and startStage's other options (its args), logged in
 * once; its lines ("held", "released") can be awaited.
 */
async function launchStage(session, options = {}) {
  const stage = await startStage({ ...options, session });
  return { ...stage, token: await lanToken(stage.url, stage.password) };
}

async function openPage(stage, size) {
  const device = await launchDevice(size);
  const page = await device.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await withToken(page, stage.token);
  await page.goto(stage.url);
  await page.waitForSelector('.strip[data-strip="in1"]');
  await page.waitForFunction(() => window.__ruviStore.status !== null);
  return { page, close: () => device.close() };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const refusalOn = (page, screen) => text(page, `[data-refusal="${screen}"] [data-refusal-text]`);
const center = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });

function session(strips, edit = () => undefined) {
  const ui = demoSession(R, strips).uiState;
  edit(ui);
  return { native: R.nativeFromUi(ui), uiState: ui };
}

describe("a change the stage computer refuses", { skip }, () => {
  let stage;
  let view;
  let page;
  before(async () => {
    stage = await launchStage(session(2, (ui) => {
      ui.aux = [R.newBus("aux1", "Mon 1", 2)];
      ui.aux[0].lr = false;
      ui.monitor = { ...R.newBus("cue", "Cue", 3), lr: false };
      ui.channels[0].sends = [{ busId: "aux1", level: -80, pre: false }];
      ui.channels[0].inserts = [{ id: "in1-fx1", name: "ZamCompX2", modulePath: PLUGIN, enabled: true, bypass: false, parameters: {} }];
      ui.dcas = [{ id: "dca1", name: "Band", level: 0, mute: false, members: ["in2"] }];
    }));
    view = await openPage(stage, SIZES[1]);
    page = view.page;
    await page.waitForFunction(() => window.__ruviStore.status.audio.running === true);
    // The plug-in's parameters are listed while it runs; the list stays while this strip stays shown.
    await page.click('.strip[data-strip="in1"] .strip-name');
    await page.click('[data-insert="in1-fx1"] [data-action="getVstParameters"]');
    await page.waitForSelector('[data-insert="in1-fx1"] .vst-param');
    await page.click('[data-tab="mixer"]');
    // Stopped on the stage computer: stopAudio clears the graph, so every live change is refused.
    await stage.signal("SIGUSR1");
    await page.waitForFunction(() => window.__ruviStore.status.audio.running === false && window.__ruviStore.status.meters.length === 0);
  });
  after(async () => {
    await view?.close();
    if (stage) assert.equal(await stage.stop(), 0);
  });

  test("without a prepared graph the live controls are disabled with the reason beside them", async () => {
    const reason = "Start audio on the stage computer to change the mix";
    await page.waitForFunction((r) => document.querySelector('[data-lock="mix"]').textContent === r, reason);
    const strip = '.strip[data-strip="in1"]';
    assert.equal(await page.locator(`${strip} .fader`).getAttribute("aria-disabled"), "true");
    assert.equal(await page.locator(`${strip} .fader`).getAttribute("title"), reason);
    for (const sel of [".tog.mute", ".tog.solo", ".tog.pol", ".pan"]) {
      assert.equal(await page.locator(`${strip} ${sel}`).isDisabled(), true, `${sel} disabled`);
      assert.equal(await page.locator(`${strip} ${sel}`).getAttribute("title"), reason, `${sel} says why`);
    }
    assert.equal(await page.locator('.strip[data-strip="dca1"] .fader').getAttribute("aria-disabled"), "true");
    // What needs no graph stays in reach: the cue mode, ARM, and the strip's name.
    assert.equal(await page.locator('[data-action="cueMode"]').isDisabled(), false);
    assert.equal(await page.locator(`${strip} .tog.arm`).isDisabled(), false);
    assert.ok(await page.locator('[data-lock="mix"]').isVisible(), "the reason is in view");
    await saveShot(page, "truth-locked-mixer-1024x768");
    await page.click('[data-tab="strip"]');
    await page.waitForFunction((r) => document.querySelector('[data-lock="strip"]').textContent === r, reason);
    assert.equal(await page.locator('input[aria-label="Trim value"]').isDisabled(), true);
    assert.equal(await page.locator('input[aria-label="Send to Mon 1 value"]').isDisabled(), true);
    assert.equal(await page.locator('input[aria-label="HPF"]').isDisabled(), true);
    assert.equal(await page.locator('input[aria-label="Bypass in1-fx1"]').isDisabled(), true);
    assert.equal(await page.locator('[data-insert="in1-fx1"] .vst-param input.entry:not([data-read-only])').first().isDisabled(), true);
    await saveShot(page, "truth-locked-strip-1024x768");
    await page.click('[data-tab="mixer"]');
  });

  test("every refused control goes back to the value the stage computer holds", async () => {
    // The page has not yet heard that audio stopped (a tablet mid-move while the stage computer
    // stops): its controls are live, and the stage computer refuses what they send.
    await page.evaluate(() => Object.defineProperty(window.__ruviStore, "liveLock", { get: () => "" }));
    await page.waitForFunction(() => document.querySelector('.strip[data-strip="in1"] .fader').getAttribute("aria-disabled") !== "true");
    const strip = '.strip[data-strip="in1"]';
    const readout = (id) => text(page, `.strip[data-strip="${id}"] .fader-readout`);
    const key = async (sel, k) => {
      await page.focus(sel);
      await page.keyboard.press(k);
    };
    const fill = async (label, value) => {
      await page.fill(`input[aria-label="${label}"]`, value);
      await page.press(`input[aria-label="${label}"]`, "Enter");
    };
    // The tab, not the strip's name: the strip shown stays, and with it its plug-in's parameters.
    const toStrip = async () => {
      if (await page.locator('[data-screen="strip"]').isHidden()) await page.click('[data-tab="strip"]');
      await page.waitForSelector('[data-screen="strip"]:not([hidden]) [data-section="eq"]');
    };
    const toTab = (tab) => page.click(`[data-tab="${tab}"]`);
    const drag = async (sel, dy) => {
      await page.locator(sel).scrollIntoViewIfNeeded();
      const { x, y } = center(await page.locator(sel).boundingBox());
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y + dy, { steps: 6 });
      await page.mouse.up();
    };
    const param = '[data-insert="in1-fx1"] .vst-param input.entry:not([data-read-only])';
    const bounds = ['input[aria-label="Loop start (seconds)"]', 'input[aria-label="Loop end (seconds)"]'];
    const loopShown = async () => [...await Promise.all(bounds.map((b) => page.inputValue(b))), ...await Promise.all(bounds.map((b) => page.getAttribute(b, "data-unsent")))].join("|");
    const compThreshold = '[data-section="compressor"] [role="slider"][aria-label="Threshold"]';
    // [what, screen, the user's change, what the control shows afterwards, the held value (or
    // what the control shows before the change)]
    const cases = [
      ["the fader, by keyboard", "mixer", () => key(`${strip} .fader`, "PageUp"), () => readout("in1"), "0.0 dB"],
      ["the main bus fader, by keyboard", "mixer", () => key('.strip[data-strip="main-lr"] .fader', "PageUp"), () => readout("main-lr"), () => readout("main-lr")],
      ["the mute", "mixer", () => page.click(`${strip} .tog.mute`), () => page.getAttribute(`${strip} .tog.mute`, "aria-pressed"), "false"],
      ["the solo", "mixer", () => page.click(`${strip} .tog.solo`), () => page.getAttribute(`${strip} .tog.solo`, "aria-pressed"), "false"],
      ["the polarity", "mixer", () => page.click(`${strip} .tog.pol`), () => page.getAttribute(`${strip} .tog.pol`, "aria-pressed"), "false"],
      ["the pan", "mixer", () => key(`${strip} .pan`, "PageUp"), () => page.inputValue(`${strip} .pan`), "0"],
      ["a DCA fader", "mixer", () => key('.strip[data-strip="dca1"] .fader', "PageDown"), () => readout("dca1"), "0.0 dB"],
      ["the trim, typed", "strip", async () => { await toStrip(); await fill("Trim value", "6 dB"); }, () => page.inputValue('input[aria-label="Trim value"]'), "0.0 dB"],
      ["the high-pass switch", "strip", () => page.click('input[aria-label="HPF"]'), () => page.isChecked('input[aria-label="HPF"]'), false],
      ["an EQ gain, by keyboard", "strip", () => key('[role="slider"][aria-label="Band 1 gain"]', "ArrowRight"), () => page.getAttribute('[role="slider"][aria-label="Band 1 gain"]', "aria-valuenow"), "0"],
      ["a compressor threshold, by keyboard", "strip", () => key(compThreshold, "ArrowRight"), () => page.getAttribute(compThreshold, "aria-valuenow"), () => page.getAttribute(compThreshold, "aria-valuenow")],
      ["a send level, typed", "strip", () => fill("Send to Mon 1 value", `${M}6`), () => page.inputValue('input[aria-label="Send to Mon 1 value"]'), `${M}∞ dB`],
      ["a send, dragged", "strip", () => drag('[data-send="aux1"] .fader-thumb', -60), () => page.inputValue('input[aria-label="Send to Mon 1 value"]'), `${M}∞ dB`],
      ["the insert's bypass", "strip", () => page.click('input[aria-label="Bypass in1-fx1"]'), () => page.isChecked('input[aria-label="Bypass in1-fx1"]'), false],
      ["a plug-in parameter, typed", "strip", async () => {
        await page.locator(param).first().fill("25 %");
        await page.locator(param).first().press("Enter");
      }, () => page.locator(param).first().inputValue(), () => page.locator(param).first().inputValue()],
      ["the playback position", "playback", async () => { await toTab("playback"); await key('input[aria-label="Position"]', "End"); }, () => page.inputValue('input[aria-label="Position"]'), "0"],
      ["the loop switch", "playback", () => page.click('input[aria-label="Loop"]'), () => page.isChecked('input[aria-label="Loop"]'), false],
      ["loop bounds typed, then the loop switched on", "playback", async () => {
        await page.fill(bounds[0], "2");
        await page.fill(bounds[1], "4.5");
        await page.click('input[aria-label="Loop"]');
      }, loopShown, loopShown],
    ];
    for (const [what, screen, change, shown, heldOrShown] of cases) {
      const held = typeof heldOrShown === "function" ? await heldOrShown() : heldOrShown;
      const refusals = await store(page, "s.errors.length");
      await change();
      await waitFor(() => store(page, `s.errors.length > ${refusals}`), `${what} refused`);
      // Refused, and said as before: the refusal shows at the head of the screen.
      assert.notEqual(await refusalOn(page, screen), "", `${what}: the refusal is shown`);
      await waitFor(async () => (await shown()) === held, `${what} back at ${JSON.stringify(held)} (shows ${JSON.stringify(await shown())})`);
    }
    await toTab("mixer");
    await saveShot(page, "truth-refused-mixer-1024x768");
  });

  test("a fader dragged against a refusal returns while the finger is still down, and stays", async () => {
    const thumb = await page.locator('.strip[data-strip="in1"] .fader-thumb').boundingBox();
    const { x, y } = center(thumb);
    const refusals = await store(page, "s.errors.length");
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 60, { steps: 6 });
    await waitFor(() => store(page, `s.errors.length > ${refusals}`), "the drag refused");
    await waitFor(async () => (await text(page, '.strip[data-strip="in1"] .fader-readout')) === "0.0 dB", "the fader back at 0 dB under the finger");
    await page.mouse.move(x, y - 90, { steps: 3 });
    await page.mouse.up();
    await nextFrames(page);
    assert.equal(await text(page, '.strip[data-strip="in1"] .fader-readout'), "0.0 dB", "the refused drag moves it no more");
    assert.equal(await page.getAttribute('.strip[data-strip="in1"] .fader', "aria-valuenow"), "0");
    assert.equal(await store(page, "s.ui.channels[0].level"), 0, "the page's copy holds 0 dB as the stage computer does");
  });
});

describe("meters and the top bar say when audio stops or stalls", { skip }, () => {
  let stage;
  let view;
  let page;
  before(async () => {
    // The third strip is in the page's document but not in the applied graph: no meter is reported for it.
    const s = session(3);
    s.native.nodes = s.native.nodes.filter((n) => n.id !== "in3");
    stage = await launchStage(s);
    view = await openPage(stage, SIZES[2]);
    page = view.page;
    await page.waitForFunction(() => window.__ruviStore.status.audio.running === true);
  });
  after(async () => {
    await view?.close();
    if (stage) assert.equal(await stage.stop(), 0);
  });

  const meter = (id) => page.evaluate((i) => {
    const m = window.__ruviMeters.meters.get(i);
    const gr = document.querySelector(`.strip[data-strip="${i}"] .gr`);
    return { blank: m.blank, level: Math.max(m.l, m.r), gr: [...gr.querySelectorAll(".gr-v")].map((e) => e.textContent).join(" ") };
  }, id);

  test("a strip the state carries no meter for reads empty and grey beside live ones", async () => {
    await waitFor(async () => (await meter("in1")).level > 0, "the tone on in1's meter");
    assert.equal((await meter("in1")).blank, false);
    assert.deepEqual(await meter("in3"), { blank: true, level: 0, gr: "– –" });
  });

  test("callbacks that stop while audio says it runs read STALLED, with grey meters, until they move again", async () => {
    await stage.signal("SIGUSR2", "held");
    await page.waitForFunction(() => document.querySelector('[data-top="audio"]').textContent === "STALLED");
    assert.equal(await store(page, "s.status.audio.running"), true, "the stage computer still says running");
    await waitFor(async () => (await meter("in1")).blank, "in1's meter grey");
    assert.deepEqual(await meter("in1"), { blank: true, level: 0, gr: "– –" });
    assert.match(await page.getAttribute('[data-top="audio"]', "class"), /\bbad\b/);
    await saveShot(page, "truth-stalled-768x1024");
    await stage.signal("SIGUSR2", "released");
    await page.waitForFunction(() => document.querySelector('[data-top="audio"]').textContent === "RUNNING");
    await waitFor(async () => !(await meter("in1")).blank, "in1's meter live again");
  });

  test("after audio stops no meter or reduction keeps its last picture", async () => {
    await waitFor(async () => (await meter("main-lr")).blank === false, "the main bus metered");
    await stage.signal("SIGUSR1");
    await page.waitForFunction(() => document.querySelector('[data-top="audio"]').textContent === "STOPPED");
    for (const id of ["in1", "in2", "main-lr"]) {
      await waitFor(async () => (await meter(id)).blank, `${id}'s meter grey`);
      assert.deepEqual(await meter(id), { blank: true, level: 0, gr: "– –" }, id);
    }
    await saveShot(page, "truth-stopped-768x1024");
  });
});

describe("messages never move a control, and no text in a strip is cut", { skip }, () => {
  let stage;
  const NAMES = { in2: "Lead vocal with a very long name", aux1: "Monitor wedge stage left" };
  before(async () => {
    stage = await launchStage(session(6, (ui) => {
      ui.channels[1].name = NAMES.in2;
      ui.aux = [R.newBus("aux1", NAMES.aux1, 6)];
      const levels = [-15, 10, -60, -80, -6.5, 0];
      ui.channels.forEach((c, i) => { c.level = levels[i]; });
    }));
  });
  after(async () => {
    if (stage) assert.equal(await stage.stop(), 0);
  });

  for (const size of SIZES) {
    test(`at ${size.name}${size.touch ? " with touch" : ""} a refusal leaves every control where it was`, async () => {
      const { page, close } = await openPage(stage, size);
      try {
        const tap = async (p) => (size.touch ? page.touchscreen.tap(p.x, p.y) : page.mouse.click(p.x, p.y));
        const refuse = async (screen) => {
          // A request from this screen that the stage computer refuses.
          await page.evaluate(() => window.__ruviStore.call("setParameter", { nodeId: "no-such-strip", key: "gainDb", value: 0 }));
          await page.waitForFunction((s) => !document.querySelector(`[data-refusal="${s}"]`).hidden, screen);
        };
        // [screen, control, what the tap must do]
        const mute = '.strip[data-strip="in1"] .tog.mute';
        const before = await page.locator(mute).boundingBox();
        await refuse("mixer");
        const afterBox = await page.locator(mute).boundingBox();
        assert.deepEqual(afterBox, before, "MUTE has not moved");
        await saveShot(page, `truth-refusal-mixer-${size.name}`);
        const at = center(before);
        assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest(".tog")?.textContent, at), "MUTE");
        await tap(at);
        await waitFor(() => store(page, "s.ui.channels[0].mute === true"), "the tap muted in1");
        await tap(at);
        await waitFor(() => store(page, "s.ui.channels[0].mute === false"), "and unmuted it");

        await page.click('[data-tab="recording"]');
        const record = '[data-action="startRecording"]';
        const r0 = await page.locator(record).boundingBox();
        await tap(center(r0));
        await page.waitForFunction(() => document.querySelector('[data-refusal="recording"] [data-refusal-text]').textContent === "Arm distinct input tracks before recording");
        assert.deepEqual(await page.locator(record).boundingBox(), r0, "Record has not moved");
        assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.dataset.action, center(r0)), "startRecording");

        await page.click('[data-tab="playback"]');
        const position = 'input[aria-label="Position"]';
        const p0 = await page.locator(position).boundingBox();
        await page.click('[data-action="playPlayback"]');
        await page.waitForFunction(() => !document.querySelector('[data-refusal="playback"]').hidden);
        assert.deepEqual(await page.locator(position).boundingBox(), p0, "the position has not moved");
        assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.getAttribute("aria-label"), center(p0)), "Position");
        await saveShot(page, `truth-refusal-playback-${size.name}`);
      } finally {
        await close();
      }
    });

    test(`at ${size.name} every readout, label and value in the strips fits its box; long names show in full on press`, async () => {
      const { page, close } = await openPage(stage, size);
      try {
        await page.waitForFunction(() => document.querySelector('.strip[data-strip="in4"] .fader-readout').textContent === "\u2212∞ dB");
        await nextFrames(page);
        const cut = await page.evaluate(() => {
          const out = [];
          for (const strip of document.querySelectorAll(".strip")) {
            const box = strip.getBoundingClientRect();
            const walker = document.createTreeWalker(strip, NodeFilter.SHOW_TEXT);
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              const el = n.parentElement;
              if (!n.textContent.trim() || el.closest(".strip-name, .name-full")) continue;
              const range = document.createRange();
              range.selectNodeContents(n);
              const t = range.getBoundingClientRect();
              const e = el.getBoundingClientRect();
              // Across: inside its own box and every box that clips it; up and down: inside the strip.
              const across = (b) => t.left >= b.left - 0.5 && t.right <= b.right + 0.5;
              let clipped = !across(e) || !across(box) || t.top < box.top - 0.5 || t.bottom > box.bottom + 0.5;
              for (let a = el; a && a !== strip && !clipped; a = a.parentElement) {
                if (getComputedStyle(a).overflowX !== "visible" && !across(a.getBoundingClientRect())) clipped = true;
              }
              if (clipped) out.push(`${strip.dataset.strip}: "${n.textContent}" (${Math.round(t.width)} px in ${Math.round(e.width)})`);
            }
          }
          return out;
        });
        assert.deepEqual(cut, [], "no text is cut");
        const readouts = await page.$$eval(".strip .fader-readout", (els) => els.map((e) => e.textContent));
        for (const r of [`${M}15.0 dB`, "+10.0 dB", `${M}60.0 dB`, `${M}∞ dB`]) assert.ok(readouts.includes(r), r);
        // A name cut to fit ends in an ellipsis and shows in full while it is pressed.
        for (const [id, full] of Object.entries(NAMES)) {
          const name = page.locator(`.strip[data-strip="${id}"] .strip-name`);
          assert.equal(await name.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow), "ellipsis");
          assert.equal(await name.getAttribute("aria-label"), full);
          await name.scrollIntoViewIfNeeded();
          const b = await name.boundingBox();
          await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
          await page.mouse.down();
          const shown = page.locator(`.strip[data-strip="${id}"] .name-full`);
          await shown.waitFor();
          assert.equal(await shown.textContent(), full);
          const sb = await shown.boundingBox();
          assert.ok(sb.width >= (await shown.evaluate((e) => e.scrollWidth)) - 0.5, "the full name fits its label");
          if (id === "in2") await saveShot(page, `truth-name-pressed-${size.name}`);
          await page.mouse.move(b.x + b.width / 2, b.y + 200);
          await page.mouse.up();
        }
        await saveShot(page, `truth-strips-${size.name}`);
      } finally {
        await close();
      }
    });
  }
});

describe("recording: what cannot be recorded raw is said at ARM, and a failed take in plain words", { skip }, () => {
  test("a WAV-fed channel's ARM says it cannot be recorded raw, and the Recording screen names it", async () => {
    // The second channel plays a WAV file (as the page's document says; the file itself is not
    // loaded on this stage, so its native node has no source).
    // The third plays one too and was armed before (a session opened so): it can be disarmed.
    const s = session(3, (ui) => {
      Object.assign(ui.channels[1], { sourceType: "file", sourcePorts: [], fileId: 1, fileChannels: [0, 1] });
      Object.assign(ui.channels[2], { sourceType: "file", sourcePorts: [], fileId: 1, fileChannels: [0, 1], arm: true });
    });
    for (const id of ["in2", "in3"]) s.native.nodes.find((n) => n.id === id).source = { kind: "none" };
    const stage = await launchStage(s);
    const { page, close } = await openPage(stage, SIZES[1]);
    try {
      const arm = page.locator('.strip[data-strip="in2"] .tog.arm');
      const why = "Tone 2 plays a WAV file: raw recording needs a physical input";
      assert.equal(await arm.isDisabled(), true, "it cannot be armed");
      assert.equal(await arm.getAttribute("title"), why);
      assert.equal(await arm.locator("small").textContent(), "WAV: not raw");
      assert.equal(await page.locator('.strip[data-strip="in1"] .tog.arm').isDisabled(), false, "a physical input can be armed");
      assert.equal(await page.locator('.strip[data-strip="in3"] .tog.arm').isDisabled(), false, "an armed WAV channel can be disarmed");
      assert.equal(await page.locator('.strip[data-strip="in3"] .tog.arm small').textContent(), "WAV: not raw");
      await saveShot(page, "truth-arm-wav-1024x768");
      await page.click('[data-tab="recording"]');
      assert.equal(await text(page, "[data-not-raw]"),
        `Cannot be recorded raw: ${why}; Tone 3 plays a WAV file: raw recording needs a physical input.`);
      // Record anyway: the refusal names the channel to disarm.
      await page.click('[data-action="startRecording"]');
      await page.waitForFunction(() => document.querySelector('[data-refusal="recording"] [data-refusal-text]').textContent === "Raw recording requires a physical input source");
      assert.equal(await text(page, '[data-refusal="recording"] .refusal-hint'), "Disarm Tone 3: raw recording takes physical inputs only, not WAV files.");
      await saveShot(page, "truth-recording-not-raw-1024x768");
    } finally {
      await close();
      assert.equal(await stage.stop(), 0);
    }
  });

  test("a take whose disk fills says at once what happened and what was kept, on the Recording screen and in the top bar", async () => {
    // A 1 MiB disk: the tone strip's track fills it in under three seconds. Without the right to
    // mount one, the harness limits its file size instead, which fails the writes the same way.
    const folder = mkdtempSync(join(tmpdir(), "ruvi-full-disk-"));
    const LIMIT = 1 << 20;
    const mounted = process.getuid?.() === 0 && spawnSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", folder]).status === 0;
    const reason = mounted ? "the disk is full" : "a track file reached the largest size allowed";
    const stage = await launchStage(session(1, (ui) => {
      ui.recorder.directory = folder;
      ui.channels[0].arm = true;
    }), { args: mounted ? [] : ["--file-size-limit", String(LIMIT)] });
    const { page, close } = await openPage(stage, SIZES[2]);
    // Neither bound lets a file grow past LIMIT: one that did while the take still records means
    // the bound is not in force, and the take would never fail.
    const unbounded = async () => {
      const rec = await store(page, "s.status.recording");
      if (rec.state !== "recording" || !rec.takeDirectory) return;
      for (const f of readdirSync(rec.takeDirectory)) {
        const size = statSync(join(rec.takeDirectory, f)).size;
        if (size > LIMIT) throw new Error(`${f} holds ${size} bytes, past the ${LIMIT} the ${mounted ? "small disk" : "harness's file-size limit"} allows, and the take still records: the bound is not in force`);
      }
    };
    try {
      await page.waitForFunction(() => window.__ruviStore.status.audio.running === true);
      await page.click('[data-tab="recording"]');
      // The failure is said in space kept for it: no control below it moves.
      const below = () => page.$$eval('[data-screen="recording"] :is(input, select, button)', (els) => els.map((e) => {
        const b = e.getBoundingClientRect();
        return `${e.getAttribute("aria-label") ?? e.dataset.action}@${Math.round(b.x)},${Math.round(b.y)}`;
      }));
      const placed = await below();
      await page.click('[data-action="startRecording"]');
      await page.waitForFunction(() => window.__ruviStore.status.recording.state === "recording");
      const said = await waitFor(async () => {
        const t = await text(page, "[data-take-failure]");
        if (t.startsWith("Take stopped")) return t;
        await unbounded();
        return null;
      }, "the failure on the Recording screen");
      const rec = await waitFor(() => store(page, 's.status.recording.state === "failed" ? s.status.recording : null'), "the failed state");
      const folderName = rec.takeDirectory.split("/").pop();
      const kept = (rec.committedFrames / rec.sampleRate).toFixed(1);
      const expected = `Take stopped: ${reason}. ${kept} s kept in ${folderName}.`;
      await waitFor(async () => (await text(page, "[data-take-failure]")) === expected, `"${expected}" (said "${said}")`);
      assert.equal(await text(page, '[data-top="recording"]'), expected, "the top bar's recorder cell says the same");
      assert.match(await page.getAttribute('[data-top="recording"]', "class"), /\bbad\b/);
      assert.deepEqual(await below(), placed, "no control moved");
      await saveShot(page, "truth-take-failed-768x1024");
    } finally {
      await close();
      assert.equal(await stage.stop(), 0);
      if (mounted) spawnSync("umount", [folder]);
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("a take whose folder goes says nothing was kept, one whose file is replaced vouches for nothing on disk, and the next take clears it", async () => {
    const folder = mkdtempSync(join(tmpdir(), "ruvi-takes-"));
    const stage = await launchStage(session(1, (ui) => {
      ui.recorder.directory = folder;
      ui.channels[0].arm = true;
    }));
    const { page, close } = await openPage(stage, SIZES[2]);
    try {
      await page.waitForFunction(() => window.__ruviStore.status.audio.running === true);
      await page.click('[data-tab="recording"]');
      const failure = () => text(page, "[data-take-failure]");
      const topCell = () => text(page, '[data-top="recording"]');
      const below = () => page.$$eval('[data-screen="recording"] :is(input, select, button)', (els) => els.map((e) => {
        const b = e.getBoundingClientRect();
        return `${e.getAttribute("aria-label") ?? e.dataset.action}@${Math.round(b.x)},${Math.round(b.y)}`;
      }));
      const placed = await below();
      /** Records until a commit is on disk; resolves with the take's folder. */
      const record = async () => {
        await waitFor(() => store(page, "s.status.recording.active === false && s.status.controlJob.busy !== true"), "the recorder free");
        await page.click('[data-action="startRecording"]');
        const rec = await waitFor(() => store(page, 's.status.recording.state === "recording" && s.status.recording.committedFrames > 0 ? s.status.recording : null'), "a commit of the take");
        return rec.takeDirectory;
      };
      // [what happens to the take's files, what the page says once the take has ended, its screenshot]
      const cases = [
        ["its folder removed", (dir) => rmSync(dir, { recursive: true, force: true }),
          (name) => `Take stopped: the take's folder ${name} is gone from disk. Nothing was kept.`, "truth-take-folder-gone-768x1024"],
        ["its track file replaced by another of the same name", (dir) => {
          const track = readdirSync(dir).find((f) => f.endsWith(".wav"));
          writeFileSync(join(dir, `${track}.new`), "not the take");
          renameSync(join(dir, `${track}.new`), join(dir, track));
        }, (name, seconds) => `Take stopped: the take's files were removed or replaced on disk. ${seconds} s had been written to ${name}; what is there now cannot be vouched for.`, "truth-take-replaced-768x1024"],
      ];
      let last = "";
      for (const [what, fault, says, shot] of cases) {
        const dir = await record();
        if (last) {
          // The next take has started: the last one's failure is said no more.
          assert.equal(await failure(), "", `${what}: the Recording screen no longer says "${last}"`);
          assert.equal(await topCell(), "recording", `${what}: the top bar says the take records`);
          await saveShot(page, "truth-next-take-768x1024");
        }
        fault(dir);
        const rec = await waitFor(() => store(page, 's.status.recording.state === "failed" && !s.status.recording.active ? s.status.recording : null'), `${what}: the take failed and ended`);
        const expected = says(dir.split("/").pop(), (rec.committedFrames / rec.sampleRate).toFixed(1));
        await waitFor(async () => (await failure()) === expected, `${what}: "${expected}" (says "${await failure()}")`);
        assert.equal(await topCell(), expected, `${what}: the top bar's recorder cell says the same`);
        assert.deepEqual(await below(), placed, `${what}: no control moved`);
        await saveShot(page, shot);
        last = expected;
      }
      // A take that ends well after one that failed says nothing of the failure.
      await record();
      assert.equal(await failure(), "");
      await page.click('[data-action="stopRecording"]');
      await waitFor(() => store(page, 's.status.recording.state === "complete"'), "the take complete");
      assert.equal(await failure(), "");
    } finally {
      await close();
      assert.equal(await stage.stop(), 0);
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
