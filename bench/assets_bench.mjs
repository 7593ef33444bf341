// The asset panel under a large folder, in Chromium against the stand-in bridge (no program needed):
//
//   node bench/assets_bench.mjs [--assets 2000] [--runs 20] [--chars 2000] [--shot FILE.png]
//
// Figures (targets in brackets):
//   first render   the grid's first screen built and painted (the next frame), median  [≤ 100 ms];
//                  beside it the time until every card is in the grid (the rest comes in slices)
//   previews       GetAssetPreview calls after the first render, after scrolling to the
//                  middle and to the end, and the most in flight at once              [near viewport, ≤ 8];
//                  then the grid over the whole window, where only the queue bounds them
//   matching       a prompt of N characters against every asset name, median; beside it the
//                  peer: the same prompt with a fresh lookup index each time            [≤ 20 ms]
import { launchChromium, startFakeServer } from '../tests/e2e/helpers.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const N = Number(arg('assets', 2000));
const RUNS = Number(arg('runs', 20));
const CHARS = Number(arg('chars', 2000));
const SHOT = arg('shot', '');

const SYLLABLES = '陈默王桂兰林夏仓库街道雨夜霓虹工位老宅天台码头咖啡书店列车站台医院走廊';
const names = [];
for (let i = 0; i < N; i++) {
  const a = SYLLABLES[(i * 7) % SYLLABLES.length] + SYLLABLES[(i * 13 + 3) % SYLLABLES.length];
  names.push(`${a}_${i}.${i % 10 === 0 ? 'jpg' : 'png'}`);
}
const items = names.map((name, i) => ({ path: `/lib/${name}`, name, type: 'image', mtime: 1_700_000_000 + i }));
// A 1 × 1 PNG: the answer's size is not what is measured here.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
let inFlight = 0, peak = 0, calls = 0;
const server = await startFakeServer({
  desktop: true,
  methods: {
    GetSettings: () => ({ downloadDir: '/videos', assetDir: '/lib', autoMatch: true }),
    ListAssets: () => items,
    GetAssetPreview: async () => {
      calls++;
      peak = Math.max(peak, ++inFlight);
      await new Promise((r) => setTimeout(r, 15));
      inFlight--;
      return PNG;
    },
  },
});
const browser = await launchChromium();
const page = await browser.context.newPage();
await page.setViewportSize({ width: 1440, height: 900 });
await page.goto(server.sessionUrl);
await page.waitForFunction((n) => document.querySelectorAll('#assetGrid .asset-card').length === n, N, { timeout: 30_000 });
// Until no call is in flight and none has started for 300 ms (the watcher reports a frame later).
const settle = async () => {
  const end = Date.now() + 10_000;
  let seen = -1, quietSince = Date.now();
  while (Date.now() < end) {
    if (calls !== seen || inFlight > 0) {
      seen = calls;
      quietSince = Date.now();
    } else if (Date.now() - quietSince > 300) return;
    await new Promise((r) => setTimeout(r, 20));
  }
};
await settle();
const afterFirst = calls;

const renders = await page.evaluate(async ({ runs, want }) => {
  const out = [], full = [];
  const n = () => document.querySelectorAll('#assetGrid .asset-card').length;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    window.VlAssetPanel.render();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    out.push(performance.now() - t0);
    while (n() < want && performance.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 0));
    full.push(performance.now() - t0);
  }
  return { out, full };
}, { runs: RUNS, want: N });
await settle();

const scrollTo = async (where) => {
  await page.evaluate((w) => {
    const g = document.getElementById('assetGrid');
    g.scrollTop = w === 'end' ? g.scrollHeight : g.scrollHeight / 2;
  }, where);
  await page.waitForTimeout(0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await settle();
};
const beforeScroll = calls;
await scrollTo('middle');
const afterMiddle = calls;
await scrollTo('end');
const afterEnd = calls;
if (SHOT) await page.screenshot({ path: SHOT });
// The grid over the whole window, a hundred-odd cards in view at once: the queue is the bound.
const peakBefore = peak;
peak = 0;
await page.evaluate(() => {
  const g = document.getElementById('assetGrid');
  g.style.cssText = 'position:fixed;inset:0;max-height:none;z-index:100;background:#18181c';
  g.scrollTop = 0;
  window.VlAssetPanel.render();
});
await settle();
const tallCalls = calls - afterEnd, tallPeak = peak;
peak = Math.max(peak, peakBefore);

const matching = await page.evaluate(({ chars, runs, names }) => {
  const A = window.VlAssets;
  const assets = names.map((name) => ({ path: `/lib/${name}`, name, type: 'image' }));
  let prompt = '';
  let k = 0;
  while (prompt.length < chars) {
    prompt += '镜头推进，' + (k % 3 === 0 ? A.baseName(names[(k * 37) % names.length]) : '人物在雨里回头') + '，光影流动。';
    k++;
  }
  prompt = prompt.slice(0, chars);
  const index = A.buildIndex(assets);
  const cached = [], fresh = [];
  let refs = 0;
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    refs = A.matchPrompt(prompt, assets, index).images.length;
    cached.push(performance.now() - t0);
    t0 = performance.now();
    A.matchPrompt(prompt, assets);
    fresh.push(performance.now() - t0);
  }
  return { cached, fresh, refs };
}, { chars: CHARS, runs: RUNS, names });

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`assets ${N}, runs ${RUNS}`);
console.log(`first render (first screen + next frame) median ${ms(median(renders.out))}, max ${ms(Math.max(...renders.out))}`);
console.log(`every card in the grid                  median ${ms(median(renders.full))}`);
console.log(`previews requested: first screen ${afterFirst}, re-renders ${beforeScroll - afterFirst}, ` +
  `scroll to middle ${afterMiddle - beforeScroll}, to end ${afterEnd - afterMiddle}; most at once ${peakBefore}`);
console.log(`the grid over the whole window: ${tallCalls} previews requested, most at once ${tallPeak} (the bound is 8)`);
console.log(`matching ${CHARS} chars vs ${N} names (${matching.refs} images): index kept ${ms(median(matching.cached))}, ` +
  `index rebuilt ${ms(median(matching.fresh))} (median)`);
await browser.close();
await server.close();
