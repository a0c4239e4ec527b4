// Scenes from a LAN browser. Capturing a scene reads every plug-in's state, which needs stopped
// audio, so this stage runs the demo session without starting it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreMissing, launchBrowser, startStage, waitFor } from "./support.mjs";

const skip = await coreMissing();

let stage;
let browser;
let page;

before(async () => {
  if (skip) return;
  stage = await startStage({ startAudio: false });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(stage.url);
  await page.fill("#login-password", stage.password);
  await page.click(".login-form button[type=submit]");
  await page.waitForSelector('.strip[data-strip="in1"]');
});

after(async () => {
  await browser?.close();
  if (stage) assert.equal(await stage.stop(), 0);
});

const store = (expr) => page.evaluate(`(() => { const s = window.__ruviStore; return ${expr}; })()`);

// What the page knew when a wait ran out: whether the mix was live, where the keys went and what
// the stage said last.
const pageState = () => store(`({ liveLock: s.liveLock, online: s.online, level: s.ui?.channels?.[0]?.level,
  focused: document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName,
  lastError: s.lastError, traffic: s.traffic.slice(-3) })`);

/** Presses a key on in1's fader once the page holds the stage's state and the mix is live. */
async function pressOnFader(key, level) {
  const fader = page.locator('.strip[data-strip="in1"] .fader');
  await waitFor(() => store("s.status != null && s.liveLock === ''"), "the live mix");
  await waitFor(async () => (await fader.getAttribute("aria-disabled")) !== "true", "in1's fader enabled");
  await fader.press(key);
  try {
    await waitFor(() => store(`s.ui.channels[0].level === ${level}`), `the fader at ${level}`);
  } catch (e) {
    throw new Error(`${e.message}; the page: ${JSON.stringify(await pageState())}`);
  }
}

test("a scene captured and recalled brings the fader back, and a renamed scene keeps its state", { skip }, async () => {
  await pressOnFader("PageDown", -6);
  await page.click('[data-tab="scenes"]');
  await page.fill('input[aria-label="Scene name"]', "Verse");
  await page.click('[data-action="captureScene"]');
  await page.waitForSelector('.scene-row[data-scene="scene-01"].current');
  await waitFor(() => store("(s.status.scenes.storedIds ?? []).includes('scene-01')"), "the stored scene");
  await page.click('[data-tab="mixer"]');
  await pressOnFader("PageDown", -12);
  await page.click('[data-tab="scenes"]');
  await page.fill('input[aria-label="Rename scene-01"]', "Chorus");
  await page.click('.scene-row[data-scene="scene-01"] button:has-text("Rename")');
  await waitFor(() => store("s.ui.scenes[0].name === 'Chorus'"), "the new name");
  await page.click('.scene-row[data-scene="scene-01"] [data-action="recallScene"]');
  await waitFor(() => store("s.ui.channels[0].level === -6"), "the recalled level");
  assert.equal(await store("s.ui.currentScene"), "scene-01");
  assert.equal(await page.locator('.strip[data-strip="in1"] .fader-readout').textContent(), "\u22126.0 dB");
});

test("a recall with the levels safe keeps the fader where it is", { skip }, async () => {
  await page.click('[data-tab="mixer"]');
  await pressOnFader("Home", 0);
  await page.click('[data-tab="scenes"]');
  await page.check('input[aria-label="Safe levels"]');
  await page.click('.scene-row[data-scene="scene-01"] [data-action="recallScene"]');
  await waitFor(() => store("s.ui.safe && s.ui.safe.levels === true"), "the safes kept with the recall");
  assert.equal(await store("s.ui.channels[0].level"), 0);
});
