// The tutorial's live illustration: what it costs the page's main thread while it shows, and that
// it costs nothing while another view shows. The pages come from the stand-in server of the
// browser tests (browser host, "/" is the tutorial); no program build is needed.
//
//   node bench/tutorial_bench.mjs [--seconds 5] [--sizes 1280x800,2000x1188] [--dpr 1]
//
// For each window size, two runs of --seconds each on the same page:
//   tutorial   the tutorial on screen, its illustration running
//   idle peer  the same page on the docs view: the shell with nothing animating
// Figures:
//   busy       main-thread task time / wall time (CDP Performance.getMetrics "TaskDuration")
//              [tutorial ≤ 25 %]
//   fps        the illustration's frames per second (its own frame counter)   [≈ the display's 60]
//   requests   animation frames the illustration asked for during the run     [idle peer: 0]
import { launchChromium, startFakeServer } from '../tests/e2e/helpers.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const SECONDS = Number(arg('seconds', 5));
const SIZES = arg('sizes', '1280x800,2000x1188').split(',').map((s) => s.split('x').map(Number));
const DPR = Number(arg('dpr', 1));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

// One measured window on whatever the page shows now.
async function measure(page, cdp) {
  const before = await page.evaluate(() => ({ ...window.VlTutorial.state(), requests: window.__tutRequests, at: performance.now() }));
  const busy0 = await taskSeconds(cdp);
  const wall0 = performance.now();
  await sleep(SECONDS * 1000);
  const busy1 = await taskSeconds(cdp);
  const wall1 = performance.now();
  const after = await page.evaluate(() => ({ ...window.VlTutorial.state(), requests: window.__tutRequests, at: performance.now() }));
  const frames = after.starts === before.starts ? after.frames - before.frames : after.frames;
  return {
    busy: (busy1 - busy0) / ((wall1 - wall0) / 1000),
    fps: frames / ((after.at - before.at) / 1000),
    requests: after.requests - before.requests,
  };
}

async function main() {
  const server = await startFakeServer({ desktop: false });
  const browser = await launchChromium();
  await browser.context.addInitScript(() => {
    const native = window.requestAnimationFrame.bind(window);
    window.__tutRequests = 0;
    window.requestAnimationFrame = function (cb) {
      if (/\/views\/tutorial\.js/.test(new Error().stack || '')) window.__tutRequests += 1;
      return native(cb);
    };
  });
  const rows = [];
  try {
    for (const [width, height] of SIZES) {
      const page = await browser.context.newPage();
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: DPR, mobile: false });
      await cdp.send('Performance.enable');
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => window.__appView === 'home' && window.VlTutorial.state().frames > 30);
      const tutorial = await measure(page, cdp);
      await page.evaluate(() => window.appNav.navigate('/docs'));
      await page.waitForFunction(() => window.__appView === 'docs' && !window.VlTutorial.state().running);
      const idle = await measure(page, cdp);
      const box = await page.evaluate(() => {
        const c = document.getElementById('tutCanvas');
        return `${c.width}×${c.height}`;
      });
      rows.push({ size: `${width}×${height}@${DPR}`, canvas: box, tutorial, idle });
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }

  const pct = (x) => `${(x * 100).toFixed(1)} %`;
  console.log(`tutorial illustration, ${SECONDS} s per run, Chromium headless`);
  console.log('window            canvas px     view       busy      fps    requests');
  for (const r of rows) {
    for (const [name, m] of [['tutorial', r.tutorial], ['idle peer', r.idle]]) {
      console.log(`${r.size.padEnd(17)} ${r.canvas.padEnd(13)} ${name.padEnd(10)} ${pct(m.busy).padStart(7)} ${m.fps.toFixed(1).padStart(7)} ${String(m.requests).padStart(9)}`);
    }
  }
  const worst = Math.max(...rows.map((r) => r.tutorial.busy));
  const leaks = rows.reduce((n, r) => n + r.idle.requests, 0);
  console.log(`worst tutorial busy ${pct(worst)} [≤ 25 %]; frames requested on the idle peer ${leaks} [0]`);
  if (worst > 0.25 || leaks !== 0) process.exitCode = 1;
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
