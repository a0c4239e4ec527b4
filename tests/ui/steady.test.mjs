// A message that comes or goes with the state moves no control: why a control is locked (the mix,
// the strip, loading and playing files, opening a session, the scenes, the recording folder)
// and the banner of a lost link. Every control of every screen is where it was, and a tap at a
// control's place still hits it, at the three stage sizes. The desktop page (the harness standing
// in for the program window) for the locks, the LAN page against a frozen stage computer for the
// banner.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  STAGE_SIZES, coreMissing, lanToken, saveShot, sizedBrowserForSuite, startRestartableStage, store, waitFor, withToken,
} from "./support.mjs";
import { demoParams, startDesktopStage } from "./desktop.mjs";

const skip = await coreMissing();

const browser = sizedBrowserForSuite(skip);

/** Every control in view on the screen shown (and the tabs), by its place in the document. */
const controls = (page) => page.evaluate(() => {
  const out = {};
  const screen = document.querySelector("section.screen:not([hidden])");
  const all = [...document.querySelectorAll(".tabbar button"), ...screen.querySelectorAll("button, input, select, [role=slider]")];
  all.forEach((e, i) => {
    const b = e.getBoundingClientRect();
    if (!b.width || e.closest(".refusal")) return;
    const name = e.dataset.action ?? e.dataset.tab ?? e.getAttribute("aria-label") ?? e.textContent.trim().slice(0, 24);
    out[`${i} ${name}`] = [b.x, b.y, b.width, b.height].map(Math.round).join(",");
  });
  return out;
});

/** Which control a tap at the centre of each box lands on (the same key, or what it hit instead). */
const hits = (page, boxes) => page.evaluate((entries) => entries.map(([key, box]) => {
  const [x, y, w, hgt] = box.split(",").map(Number);
  const screen = document.querySelector("section.screen:not([hidden])");
  const all = [...document.querySelectorAll(".tabbar button"), ...screen.querySelectorAll("button, input, select, [role=slider]")];
  const target = all[Number(key.split(" ")[0])];
  const c = { x: x + w / 2, y: y + hgt / 2 };
  if (c.x < 1 || c.y < 1 || c.x > innerWidth - 1 || c.y > innerHeight - 1) return ""; // out of view: no tap reaches it
  const at = document.elementFromPoint(c.x, c.y);
  return target && at && (at === target || target.contains(at) || at.closest("label")?.contains(target)) ? "" : `${key} hit ${at?.className || at?.tagName}`;
}).filter((t) => t !== ""), Object.entries(boxes));

/** Lines in the band at a screen's head that hold more text than their box. */
const overfull = (page) => page.evaluate(() => [...document.querySelectorAll(".head-note, [data-banner]")]
  .filter((e) => e.offsetParent && (e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1))
  .map((e) => e.textContent));

const SCREENS = ["mixer", "strip", "session", "playback", "recording", "scenes"];

describe("a lock that comes or goes with audio", { skip }, () => {
  let stage;
  let start;
  before(async () => {
    const session = await demoParams(4);
    const d = session.uiState.device ?? {};
    start = { requestedRate: d.requestedRate ?? 48000, requestedBlock: d.requestedBlock ?? 128, masterOutputId: d.masterOutputId ?? "",
      inputs: d.inputs ?? [], outputs: d.outputs ?? [] };
    stage = await startDesktopStage({ session, startAudio: true });
  });
  after(async () => assert.equal(await stage?.stop(), 0));

  for (const size of STAGE_SIZES) {
    test(`${size.name}: audio stopping leaves every control where it was on every screen`, async () => {
      // Each size starts from running audio.
      const started = await stage.call("startAudio", start);
      assert.ok(started.ok || /already running/i.test(started.error), JSON.stringify(started));
      const page = await stage.open({ newPage: () => browser.newPage(size) });
      try {
        await page.waitForFunction(() => window.__ruviStore?.status?.audio?.running === true && window.__ruviStore.liveLock === "");
        const before = {};
        const locks = {};
        for (const s of SCREENS) {
          await page.click(`[data-tab="${s}"]`);
          before[s] = await controls(page);
          locks[s] = await page.$$eval(`[data-screen="${s}"] [data-lock]`, (els) => els.map((e) => e.textContent).join("|"));
        }
        assert.match(locks.playback, /^Loading files needs stopped audio/);
        assert.match(locks.scenes, /^Scenes need stopped audio/);
        assert.match(locks.recording, /^Stop audio to change the recording folder/);
        await page.click('[data-tab="playback"]');
        await saveShot(page, `steady-playback-running-${size.name}`);

        await stage.call("stopAudio", {});
        await page.waitForFunction(() => window.__ruviStore.status.audio.running === false && window.__ruviStore.liveLock !== "");
        for (const s of SCREENS) {
          await page.click(`[data-tab="${s}"]`);
          await page.waitForFunction(([screen, was]) => [...document.querySelectorAll(`[data-screen="${screen}"] [data-lock]`)]
            .map((e) => e.textContent).join("|") !== was, [s, locks[s]]);
          assert.deepEqual(await controls(page), before[s], `${s}: no control moved`);
          assert.deepEqual(await hits(page, before[s]), [], `${s}: a tap where a control was still hits it`);
          assert.deepEqual(await overfull(page), [], `${s}: the lock's words fit the band`);
          if (s === "playback" || s === "mixer") await saveShot(page, `steady-${s}-stopped-${size.name}`);
        }
        // With no prepared graph Play would be refused: it says so before the touch.
        await page.click('[data-tab="playback"]');
        const play = page.locator('[data-action="playPlayback"]');
        assert.equal(await play.isDisabled(), true);
        assert.equal(await play.getAttribute("title"), "Start audio to play files");
        assert.equal(await page.locator('[data-lock="playback"]').textContent(), "Start audio to play files");
        assert.equal(await page.locator('[data-action="stopPlayback"]').isDisabled(), false, "Stop is taken with audio stopped");
        // A tap on the loop's start, where it was before audio stopped, lands on it.
        const [x, y, w, hgt] = Object.entries(before.playback).find(([k]) => k.endsWith(" Loop start (seconds)"))[1].split(",").map(Number);
        if (size.touch) await page.touchscreen.tap(x + w / 2, y + hgt / 2);
        else await page.mouse.click(x + w / 2, y + hgt / 2);
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Loop start (seconds)");
      } finally {
        await page.close();
      }
    });
  }
});

describe("the banner of a lost link", { skip }, () => {
  let stage;
  let token;
  before(async () => {
    stage = await startRestartableStage({ strips: 4 });
    token = await lanToken(stage.url, stage.password);
  });
  after(async () => {
    await stage?.stop();
  });

  for (const size of STAGE_SIZES) {
    test(`${size.name}: the banner lies over the screens and moves no control`, async () => {
      const page = await browser.newPage(size);
      try {
        await withToken(page, token);
        await page.goto(stage.url);
        await page.waitForFunction(() => document.documentElement.dataset.online === "1" && document.querySelector('.strip[data-strip="in4"]'));
        const pages = {};
        for (const s of ["mixer", "playback"]) {
          await page.click(`[data-tab="${s}"]`);
          pages[s] = await controls(page);
        }
        stage.freeze();
        try {
          await page.waitForFunction(() => !document.querySelector('[data-banner="link"]').hidden, null, { timeout: 10000 });
          assert.deepEqual(await controls(page), pages.playback, "playback: no control moved");
          await page.click('[data-tab="mixer"]');
          assert.deepEqual(await controls(page), pages.mixer, "mixer: no control moved");
          // Only the head of the screen lies under the banner (the screens take no touch while the
          // link is down): not the tabs, and no strip.
          const under = await page.evaluate(() => {
            const b = document.querySelector('[data-banner="link"]').getBoundingClientRect();
            return [...document.querySelectorAll(".tabbar button, section.screen:not([hidden]) :is(button, input, select, [role=slider])")]
              .filter((e) => { const r = e.getBoundingClientRect(); return r.width && r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right; })
              .map((e) => e.dataset.action ?? e.textContent);
          });
          assert.deepEqual(under.filter((n) => n !== "cueMode" && n !== "Fine"), [], "no strip or tab under the banner");
          assert.deepEqual(await overfull(page), [], "the banner's words fit");
          await saveShot(page, `steady-link-lost-${size.name}`);
        } finally {
          stage.thaw();
        }
        await page.waitForFunction(() => document.querySelector('[data-banner="link"]').hidden && document.documentElement.dataset.online === "1", null, { timeout: 15000 });
        assert.deepEqual(await controls(page), pages.mixer, "mixer: nothing moved when the link came back");
      } finally {
        await page.close();
      }
    });
  }
});
