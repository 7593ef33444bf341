// The tutorial page in Chromium against the stand-in server (browser host: "/" is the tutorial).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startFakeServer } from './helpers.mjs';

let browser;
let server;

before(async () => {
  browser = await launchChromium();
  server = await startFakeServer({ desktop: false });
  // Frames the illustration asks for, told apart from other callers by the requesting script;
  // the untouched function stays available as a probe that counts display frames.
  await browser.context.addInitScript(() => {
    const native = window.requestAnimationFrame.bind(window);
    window.__probeFrame = native;
    window.__tutRequests = 0;
    window.requestAnimationFrame = function (cb) {
      if (/\/views\/tutorial\.js/.test(new Error().stack || '')) window.__tutRequests += 1;
      return native(cb);
    };
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(t, { reducedMotion } = {}) {
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  t.after(() => page.close().catch(() => {}));
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  return { page, pageErrors };
}

const anim = (page) => page.evaluate(() => ({ ...window.VlTutorial.state(), requests: window.__tutRequests }));

// Lets `n` display frames pass, counted by the page itself.
const framesPass = (page, n) => page.evaluate((count) => new Promise((resolve) => {
  let seen = 0;
  const step = () => (++seen >= count ? resolve() : window.__probeFrame(step));
  window.__probeFrame(step);
}), n);

// Distinct colours on the canvas (sampled on a coarse grid): a blank canvas has one.
const canvasColours = (page) => page.evaluate(() => {
  const src = document.getElementById('tutCanvas');
  const copy = document.createElement('canvas');
  copy.width = src.width;
  copy.height = src.height;
  const g = copy.getContext('2d');
  g.drawImage(src, 0, 0);
  const data = g.getImageData(0, 0, copy.width, copy.height).data;
  const seen = new Set();
  for (let y = 0; y < copy.height; y += 4) {
    for (let x = 0; x < copy.width; x += 4) {
      const i = (y * copy.width + x) * 4;
      seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    }
  }
  return seen.size;
});

// The step's top edge sits at the top of the scrolling view (its scroll margin).
const stepAtTop = (page, id) => page.waitForFunction((sel) => {
  const el = document.getElementById(sel);
  const top = el.getBoundingClientRect().top - document.querySelector('.views').getBoundingClientRect().top;
  return top >= 0 && top <= 40;
}, id, { timeout: 10_000 });

test('the illustration runs only while the tutorial shows, and restarts from time 0', { timeout: 60_000 }, async (t) => {
  const { page, pageErrors } = await openPage(t);
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => window.__appView === 'home' && window.VlTutorial.state().frames >= 20);
  const first = await anim(page);
  assert.equal(first.running, true);
  assert.equal(first.starts, 1);
  assert.ok(first.requests >= first.frames, 'the frame counter sees the loop');
  assert.ok(first.time > 0);
  assert.ok(await canvasColours(page) > 50);

  // Another view: the loop is cancelled and asks for no frame at all.
  await page.click('.tut-hero a[data-nav][href="/studio"]');
  assert.equal(await page.evaluate(() => window.__appView), 'studio');
  const away = await anim(page);
  assert.equal(away.running, false);
  await framesPass(page, 30);
  const stillAway = await anim(page);
  assert.equal(stillAway.requests, away.requests, 'frames requested while another view shows');
  assert.equal(stillAway.frames, away.frames);

  // Back: a new start whose clock is no older than the moment the view came back.
  const shownAt = await page.evaluate(() => performance.now());
  await page.goBack();
  await page.waitForFunction(() => window.__appView === 'home' && window.VlTutorial.state().frames >= 5);
  const back = await page.evaluate(() => ({ ...window.VlTutorial.state(), now: performance.now() }));
  assert.equal(back.starts, 2);
  assert.equal(back.running, true);
  assert.ok(back.time <= back.now - shownAt, `scene time ${back.time} ms, shown ${back.now - shownAt} ms ago`);
  assert.deepEqual(pageErrors, []);
});

test('with reduced motion the canvas shows a still picture, redrawn on resize, and no loop runs', { timeout: 60_000 }, async (t) => {
  const { page, pageErrors } = await openPage(t, { reducedMotion: 'reduce' });
  await page.goto(`${server.origin}/tutorial`);
  await page.waitForFunction(() => window.__appView === 'home' && window.VlTutorial.state().stills >= 1);
  await framesPass(page, 20);
  const s = await anim(page);
  assert.deepEqual([s.running, s.frames, s.requests], [false, 0, 0]);
  assert.ok(await canvasColours(page) > 50);

  await page.setViewportSize({ width: 1000, height: 700 });
  await page.waitForFunction((n) => {
    const c = document.getElementById('tutCanvas');
    return window.VlTutorial.state().stills > n && c.width === Math.round(c.clientWidth * Math.min(devicePixelRatio, 2));
  }, s.stills);
  assert.ok(await canvasColours(page) > 50);
  assert.equal((await anim(page)).requests, 0);
  assert.deepEqual(pageErrors, []);
});

test('"从注册看起" and the table of contents jump within the page, also under a version prefix', { timeout: 60_000 }, async (t) => {
  const { page, pageErrors } = await openPage(t);
  const address = `${server.origin}/ui/20261123-29/index.html`;
  await page.goto(address);
  await page.waitForFunction(() => window.__appView === 'home');
  const historyBefore = await page.evaluate(() => history.length);

  await page.getByRole('link', { name: '从注册看起' }).click();
  await stepAtTop(page, 'tut-step-01');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tut-step-01');

  await page.click('.tut-toc-bar a[href="#tut-step-07"]');
  await stepAtTop(page, 'tut-step-07');
  // The rail stays on screen beside the steps and marks the one being read.
  await page.click('.tut-toc-rail a[href="#tut-step-04"]');
  await stepAtTop(page, 'tut-step-04');
  await page.locator('.tut-toc-rail a.is-current[href="#tut-step-04"]').waitFor();

  assert.equal(page.url(), address);
  assert.equal(await page.evaluate(() => history.length), historyBefore);
  assert.equal(await page.evaluate(() => window.__appView), 'home');
  assert.deepEqual(pageErrors, []);
});
