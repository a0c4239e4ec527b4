// The figures the desktop page shows are so, and what would be refused is said before the touch:
// the playback file table and loop bounds, the Session screen's outcome line, the current scene
// once the mix moves away from it, loading while audio runs, and a file-fed channel made stereo.
// Each case runs at the three stage sizes against the harness standing in for the program window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { STAGE_SIZES, coreMissing, lanToken, saveShot, sizedBrowserForSuite, store, waitFor, withToken } from "./support.mjs";
import { demoParams, startDesktopStage, writeWav } from "./desktop.mjs";

const skip = await coreMissing();

const browser = sizedBrowserForSuite(skip);

async function openDesktop(stage, size) {
  const page = await stage.open({ newPage: () => browser.newPage(size) });
  await page.waitForFunction(() => document.querySelector("[data-top=connection]")?.textContent === "online · bridge" && window.__ruviStore?.ui);
  return page;
}

/** The demo session with audio left stopped (scenes and file loading need it so). */
async function quietSession(strips = 1) {
  const session = await demoParams(strips);
  session.uiState.device.autoStart = false;
  return session;
}

/** Apply in the Session screen; resolves with the outcome line once the page holds the new state. */
async function apply(page) {
  const line = page.locator('[data-result="session"]');
  const was = await line.textContent();
  const revision = await store(page, "s.revision");
  await page.click('[data-action="applySession"]');
  await waitFor(async () => (await line.textContent()) !== was, "the apply's outcome");
  const text = await line.textContent();
  if (text.startsWith("Applied")) await waitFor(() => store(page, `s.revision > ${revision}`), "the applied state");
  return text;
}

async function loadWav(stage, page, wav) {
  await page.click('[data-tab="playback"]');
  stage.dialog = { paths: [wav] };
  await page.click('[data-action="loadPlayback"]');
  await waitFor(() => store(page, "(s.status.playback.files ?? []).length === 1"), "the loaded file");
}

describe("playback figures", { skip }, () => {
  let stage;
  before(async () => {
    stage = await startDesktopStage({ session: await quietSession(), startAudio: false });
  });
  after(async () => assert.equal(await stage?.stop(), 0));

  for (const size of STAGE_SIZES) {
    test(`${size.name}: a file's length and the loop's bounds read in the transport's seconds`, async () => {
      const page = await openDesktop(stage, size);
      if (!(await store(page, "(s.status.playback.files ?? []).length === 1"))) {
        await loadWav(stage, page, writeWav(join(stage.dir, "ten.wav"), { seconds: 10, rate: 44100 }));
      }
      await page.click('[data-tab="playback"]');
      const transportLength = await page.locator('section.playback [data-field="durationSeconds"]').textContent();
      assert.equal(transportLength, "10.0 s");
      const row = page.locator("section.playback tr[data-file] td");
      await waitFor(async () => (await row.last().textContent()) === transportLength, "the file's length in the table");
      // The loop's bounds as they stand (the whole file at first, then what the last size set).
      const pb = await store(page, "s.status.playback");
      assert.ok(pb.loopEndFrame > 0);
      await waitFor(async () => Number(await page.inputValue('input[aria-label="Loop end (seconds)"]')) === pb.loopEndFrame / pb.sampleRate, "the loop's end in seconds");
      assert.equal(Number(await page.inputValue('input[aria-label="Loop start (seconds)"]')), pb.loopStartFrame / pb.sampleRate);

      // A loop typed in seconds reaches the stage computer in frames at the playback rate.
      // Bounds typed with the loop off stay as typed while states arrive, until the Loop box sends
      // them, and are marked as not applied meanwhile; saying so moves no control.
      const bounds = ['input[aria-label="Loop start (seconds)"]', 'input[aria-label="Loop end (seconds)"]'];
      const note = page.locator("[data-loop-note]");
      const unsent = () => Promise.all(bounds.map((b) => page.getAttribute(b, "data-unsent")));
      const placed = () => page.$$eval('[data-screen="playback"] :is(input, select, button)', (els) => els.map((e) => {
        const b = e.getBoundingClientRect();
        return `${e.getAttribute("aria-label") ?? e.dataset.action}@${Math.round(b.x)},${Math.round(b.y)}`;
      }));
      const where = await placed();
      assert.equal(await note.textContent(), "");
      assert.deepEqual(await unsent(), [null, null], "the held bounds are not marked");
      await page.fill(bounds[0], "2");
      await page.fill(bounds[1], "4.5");
      await page.focus('input[aria-label="Position"]');
      const seen = await store(page, "s.stateCount");
      await waitFor(() => store(page, `s.stateCount > ${seen + 2}`), "a few more states");
      assert.equal(await page.inputValue(bounds[0]), "2");
      assert.equal(await page.inputValue(bounds[1]), "4.5");
      assert.equal(await note.textContent(), "Not applied until Loop is on.");
      assert.ok(await note.isVisible());
      assert.deepEqual(await unsent(), ["1", "1"], "both typed bounds are marked as not sent");
      assert.deepEqual(await placed(), where, "no control moved");
      await saveShot(page, `figures-loop-unsent-${size.name}`);
      await page.check('input[aria-label="Loop"]');
      await waitFor(() => store(page, "s.status.playback.looping === true && s.status.playback.loopStartFrame === 96000 && s.status.playback.loopEndFrame === 216000"),
        "the loop from 2 s to 4.5 s");
      // Sent: what the fields show is what the stage computer holds.
      assert.equal(await note.textContent(), "");
      assert.deepEqual(await unsent(), [null, null]);
      await page.uncheck('input[aria-label="Loop"]');
      await waitFor(() => store(page, "s.status.playback.looping === false"), "the loop off");
      await saveShot(page, `figures-playback-${size.name}`);
      await page.close();
    });
  }
});

describe("told before the touch while audio runs", { skip }, () => {
  let stage;
  before(async () => {
    stage = await startDesktopStage({ session: await demoParams(1), startAudio: true });
  });
  after(async () => assert.equal(await stage?.stop(), 0));

  for (const size of STAGE_SIZES) {
    test(`${size.name}: Load WAV files and Open session are disabled with the reason beside them`, async () => {
      const page = await openDesktop(stage, size);
      await waitFor(() => store(page, "s.status.audio.running === true"), "audio running");
      const reason = "Loading files needs stopped audio and recording: stop audio first.";
      await page.click('[data-tab="playback"]');
      await waitFor(() => page.locator('[data-action="loadPlayback"]').isDisabled(), "Load WAV files disabled");
      assert.equal(await page.locator('[data-lock="playback"]').textContent(), reason);
      assert.ok(await page.locator('[data-lock="playback"]').isVisible());
      await saveShot(page, `figures-load-locked-${size.name}`);
      await page.click('[data-tab="session"]');
      await waitFor(() => page.locator('[data-action="loadSession"]').isDisabled(), "Open session disabled");
      assert.equal(await page.locator('[data-lock="session"]').textContent(), reason);
      await page.close();
    });
  }
});

describe("session outcomes and the current scene", { skip }, () => {
  let stage;
  let token;
  before(async () => {
    stage = await startDesktopStage({ session: await quietSession(), startAudio: false });
    token = await lanToken(`http://127.0.0.1:${stage.port}/`, stage.password);
  });
  after(async () => assert.equal(await stage?.stop(), 0));

  for (const size of STAGE_SIZES) {
    test(`${size.name}: Open session says what was opened and when, in place of the save before it`, async () => {
      const page = await openDesktop(stage, size);
      const line = page.locator('[data-result="session"]');
      await page.click('[data-tab="session"]');
      stage.dialog = { path: join(stage.dir, `show-${size.name}.ruvi`) };
      await page.click('[data-action="saveSession"]');
      await waitFor(async () => (await line.textContent()).startsWith("Saved at revision"), "the save's outcome");
      stage.dialog = null; // the dialog closed without a choice
      await page.click('[data-action="loadSession"]');
      await waitFor(async () => (await line.textContent()).startsWith("Open cancelled"), "the cancelled open");
      const before = await store(page, "s.revision");
      stage.dialog = { path: join(stage.dir, `show-${size.name}.ruvi`) };
      await page.click('[data-action="loadSession"]');
      await waitFor(async () => (await line.textContent()).startsWith("Opened"), "the open's outcome");
      const text = await line.textContent();
      // The file opened is named where the program's reply names it.
      const path = await store(page, 's.traffic.filter((t) => t.request.method === "loadSession").pop().reply.result.path');
      const from = typeof path === "string" ? ` from ${path.split("/").pop()}` : "";
      assert.match(text, new RegExp(`^Opened session "Demo"${from}: 1 channel, 0 playback files, now revision \\d+ \\(\\d\\d:\\d\\d:\\d\\d\\)$`));
      assert.ok(Number(/revision (\d+)/.exec(text)[1]) > before);
      assert.doesNotMatch(text, /Saved/);
      await saveShot(page, `figures-session-opened-${size.name}`);
      await page.close();
    });

    test(`${size.name}: no outcome line stands stale: a save the mix moved past says so, and a LAN page says what the stage computer opened`, async () => {
      const page = await openDesktop(stage, size);
      const lan = await browser.newPage(size);
      await withToken(lan, token);
      await lan.goto(`http://127.0.0.1:${stage.port}/`);
      await lan.waitForFunction(() => document.documentElement.dataset.online === "1" && window.__ruviStore?.ui);
      const line = page.locator('[data-result="session"]');
      const lanLine = lan.locator('[data-result="session"]');
      await page.click('[data-tab="session"]');
      stage.dialog = { path: join(stage.dir, `elsewhere-${size.name}.ruvi`) };
      await page.click('[data-action="saveSession"]');
      const saved = await waitFor(async () => {
        const t = await line.textContent();
        return /^Saved at revision \d+ \(\d\d:\d\d:\d\d\)$/.test(t) ? t : null;
      }, "the save's outcome");
      // The mix moves on from the LAN: the file saved no longer holds what the stage computer does.
      await lan.focus('.strip[data-strip="in1"] .fader');
      await lan.keyboard.press("PageDown");
      await waitFor(async () => (await line.textContent()) === `${saved}; the session has changed since.`, `"${saved}" marked as left behind`);
      await saveShot(page, `figures-session-changed-since-${size.name}`);
      // A session opened on the stage computer is said on the LAN page's Session screen.
      await lan.click('[data-tab="session"]');
      stage.dialog = { path: join(stage.dir, `elsewhere-${size.name}.ruvi`) };
      await page.click('[data-action="loadSession"]');
      const opened = await waitFor(async () => /now revision (\d+) \(/.exec(await line.textContent())?.[1], "the open's outcome");
      await waitFor(async () => new RegExp(`^The stage computer opened session "Demo": 1 channel, 0 playback files, now revision ${opened} \\(\\d\\d:\\d\\d:\\d\\d\\)$`).test(await lanLine.textContent()),
        "the open said on the LAN page");
      await saveShot(lan, `figures-session-opened-lan-${size.name}`);
      await lan.close();
      await page.close();
    });

    test(`${size.name}: the current scene is marked changed once the mix moves, and not after a recall`, async () => {
      const page = await openDesktop(stage, size);
      const current = page.locator(".current-scene");
      await page.click('[data-tab="scenes"]');
      await page.fill('input[aria-label="Scene name"]', "Verse");
      await page.click('[data-action="captureScene"]');
      await waitFor(() => store(page, "s.ui.scenes.some((x) => x.name === 'Verse' && x.id === s.ui.currentScene)"), "Verse captured");
      await waitFor(async () => (await current.textContent()) === "Current scene: Verse", "Verse current");
      const scene = await store(page, "s.ui.currentScene");
      await page.click('[data-tab="mixer"]');
      await page.focus('.strip[data-strip="in1"] .fader');
      await page.keyboard.press("PageDown");
      await waitFor(() => store(page, `s.ui.channels[0].level !== s.ui.scenes.find((x) => x.id === "${scene}").snapshot.channels[0].level`), "the fader moved");
      await page.click('[data-tab="scenes"]');
      await waitFor(async () => (await current.textContent()) === "Current scene: Verse (changed: levels)", "Verse marked changed");
      assert.equal(await current.getAttribute("data-changed"), "1");
      await saveShot(page, `figures-scene-changed-${size.name}`);
      await page.click(`.scene-row[data-scene="${scene}"] [data-action="recallScene"]`);
      await waitFor(async () => (await current.textContent()) === "Current scene: Verse", "Verse as recalled");
      assert.equal(await current.getAttribute("data-changed"), "0");
      await page.close();
    });
  }
});

describe("a file-fed channel made stereo", { skip }, () => {
  let stage;
  before(async () => {
    const session = await quietSession();
    session.uiState.channels[0].width = 1;
    session.uiState.channels[0].sourcePorts = session.uiState.channels[0].sourcePorts.slice(0, 1);
    const R = await (await import("../../web/test/load.mjs")).loadSource("rules");
    session.native = R.nativeFromUi(session.uiState);
    stage = await startDesktopStage({ session, startAudio: false });
  });
  after(async () => assert.equal(await stage?.stop(), 0));

  for (const size of STAGE_SIZES) {
    test(`${size.name}: a mono channel fed by a stereo WAV applies as stereo with both of its lanes`, async () => {
      const page = await openDesktop(stage, size);
      const wav = writeWav(join(stage.dir, "stereo.wav"), { seconds: 1, channels: 2 });
      if (!(await store(page, "(s.status.playback.files ?? []).length === 1"))) await loadWav(stage, page, wav);
      await page.click('[data-tab="session"]');
      // Mono from the file, applied; then the width switched to stereo and applied again.
      await page.selectOption('select[aria-label="in1 width"]', "1");
      await page.selectOption('select[aria-label="in1 source kind"]', wav);
      assert.match(await apply(page), /^Applied/);
      await page.selectOption('select[aria-label="in1 width"]', "2");
      assert.match(await apply(page), /^Applied/);
      assert.equal(await store(page, "s.ui.channels[0].width"), 2);
      assert.deepEqual(await store(page, "s.ui.channels[0].fileChannels"), [0, 1]);
      await saveShot(page, `figures-stereo-file-${size.name}`);
      // Back to mono: the first lane stays.
      await page.selectOption('select[aria-label="in1 width"]', "1");
      assert.match(await apply(page), /^Applied/);
      assert.deepEqual(await store(page, "s.ui.channels[0].fileChannels"), [0]);
      await page.close();
    });
  }
});
