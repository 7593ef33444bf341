// End to end against the built program: its local server, the real bridge runtime and event
// stream, the real task store and its state file. Needs VELLORAN_BIN (path of the executable).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchChromium, passBootScreen, trackEventStreams, waitForEventStream, waitForText } from './helpers.mjs';

const BIN = process.env.VELLORAN_BIN;
const SKIP = BIN ? false : 'VELLORAN_BIN is not set; point it at a built velloran executable to run this test';

// Whatever is left running by then is killed, so the cleanup below still runs inside the limit.
const TEST_LIMIT_MS = 60_000;
const GUARD_MS = 50_000;

function tail(text, max = 4000) {
  return text.length > max ? '…' + text.slice(-max) : text;
}

// Resolves with the session address the program prints once its server listens.
function readServeUrl(child, output, timeoutMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`no VELLORAN_SERVE_URL line within ${timeoutMs} ms\n${tail(output.text)}`));
    }, timeoutMs);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      output.text += line + '\n';
      const m = /^VELLORAN_SERVE_URL=(http:\/\/127\.0\.0\.1:\d+\/__session\?token=\S+)$/.exec(line.trim());
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${BIN}: ${err.message}`));
    });
    // 'close' rather than 'exit': by then the last output lines have been read too.
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (code ${code}, signal ${signal}) before serving\n${tail(output.text)}`));
    });
  });
}

// Serves one page on another loopback port that tries the bridge of `origin` the ways a foreign
// page can without the program's help: no-cors simple requests and a CORS request with JSON.
async function fromAnotherLocalOrigin(context, origin, id) {
  const html = `<!doctype html><script>
    (async () => {
      const url = (m) => ${JSON.stringify(origin)} + '/__bridge/call/' + m;
      const statuses = [];
      const tries = [
        () => fetch(url('UpdateTaskPrompt'), { method: 'POST', mode: 'no-cors', credentials: 'include',
          body: JSON.stringify([${id}, 'changed by a foreign page']) }),
        () => fetch(url('DeleteTask'), { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: '[${id}]' }),
        () => fetch(url('DeleteTask'), { method: 'POST', credentials: 'include',
          headers: { 'Content-Type': 'application/json' }, body: '[${id}]' }),
      ];
      for (const attempt of tries) {
        try { statuses.push((await attempt()).status); } catch (e) { statuses.push(String(e.name)); }
      }
      window.__done = statuses;
    })();
  </script>`;
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => Array.isArray(window.__done), null, { timeout: 15_000 });
    return { statuses: await page.evaluate(() => window.__done) };
  } finally {
    await page.close();
    // The browser keeps its connection alive; close() alone would wait for it.
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

function holdsString(value, wanted) {
  if (typeof value === 'string') return value === wanted;
  if (value && typeof value === 'object') return Object.values(value).some((v) => holdsString(v, wanted));
  return false;
}

test('the program serves the workbench; a task made there arrives by event and is saved on exit',
  { skip: SKIP, timeout: TEST_LIMIT_MS }, async (t) => {
    const dataDir = await mkdtemp(join(tmpdir(), 'velloran-e2e-'));
    t.diagnostic(`data directory and screenshot: ${dataDir}`);

    const child = spawn(BIN, ['--serve', '--port', '0', '--data-dir', dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = { text: '' };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { output.text = tail(output.text + chunk, 16_000); });
    const exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', () => resolve({ code: null, signal: null }));
    });
    const running = () => child.exitCode === null && child.signalCode === null && child.pid !== undefined;

    let browser;
    const guard = setTimeout(() => {
      if (running()) child.kill('SIGKILL');
      browser?.close();
    }, GUARD_MS);

    try {
      const sessionUrl = await readServeUrl(child, output, 20_000);
      const origin = new URL(sessionUrl).origin;

      browser = await launchChromium();
      await trackEventStreams(browser.context);
      const page = await browser.context.newPage();
      const pageErrors = [];
      page.on('pageerror', (err) => pageErrors.push(err.message));

      await page.goto(sessionUrl);
      await waitForText(page, '#appVersion', '10.54', 15_000);
      // No service here: the boot check ends in a failure that waits for the user.
      await passBootScreen(page);
      const here = new URL(page.url());
      assert.equal(here.origin + here.pathname, `${origin}/studio`);
      await waitForEventStream(page);

      const prompt = `端到端测试 ${process.pid}-${Date.now()}`;
      // Signed out on the workbench the login dialog opens before the ready line; its mask closes it.
      await page.locator('#logList .log-line', { hasText: '已就绪' }).waitFor({ timeout: 15_000 });
      await page.click('#loginModal', { position: { x: 5, y: 5 } });
      await page.fill('#promptInput', prompt);
      await page.click('#btnAddTask');
      const found = await page.waitForFunction((want) => {
        for (const b of document.querySelectorAll('#taskList .task-prompt')) {
          if (b.value === want) return b.closest('[data-task-id]').dataset.taskId;
        }
        return null;
      }, prompt, { timeout: 15_000 }).catch(async (err) => {
        const log = await page.textContent('#logList').catch(() => '');
        throw new Error(`no row for the new task (log: ${JSON.stringify(log)}): ${err.message}`);
      });
      const id = Number(await found.jsonValue());
      await page.screenshot({ path: join(dataDir, 'studio.png') });
      assert.deepEqual(pageErrors, []);

      // A page of another local server is the same site as ours, so the browser sends it our
      // session cookie; its calls must still change nothing.
      const attacked = await fromAnotherLocalOrigin(browser.context, origin, id);
      assert.deepEqual(attacked.statuses.filter((s) => s === 200), [], JSON.stringify(attacked));
      const tasks = await page.evaluate(() => window.__velloranApp.GetTasks());
      const mine = tasks.find((x) => x.id === id);
      assert.ok(mine, 'the task survives the foreign page');
      assert.equal(mine.prompt, prompt);

      // The page stays open: quitting must not wait for its event stream to end.
      child.kill('SIGTERM');
      let waited;
      const { code, signal } = await Promise.race([
        exited,
        new Promise((resolve) => { waited = setTimeout(resolve, 15_000, { code: 'still running', signal: null }); }),
      ]);
      clearTimeout(waited);
      assert.equal(code, 0, `exit after SIGTERM (signal ${signal})\n${tail(output.text)}`);

      const saved = JSON.parse(await readFile(join(dataDir, 'app_state.json'), 'utf8'));
      assert.ok(holdsString(saved, prompt), 'app_state.json holds the new task\'s prompt');
    } finally {
      clearTimeout(guard);
      await browser?.close();
      if (running()) {
        child.kill('SIGKILL');
        await exited;
      }
    }
  });

test('a port already taken ends the program the normal way, with exit 1 and the reason',
  { skip: SKIP, timeout: TEST_LIMIT_MS }, async () => {
    const dataDir = await mkdtemp(join(tmpdir(), 'velloran-e2e-port-'));
    const taken = createServer(() => {});
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    try {
      const child = spawn(BIN, ['--serve', '--port', String(taken.address().port), '--data-dir', dataDir], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stderr = '';
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const guard = setTimeout(() => child.kill('SIGKILL'), GUARD_MS);
      const [code, signal] = await new Promise((resolve) => child.once('close', (c, s) => resolve([c, s])));
      clearTimeout(guard);
      assert.equal(signal, null, `ended by ${signal}\n${tail(stderr)}`);
      assert.equal(code, 1, tail(stderr));
      assert.match(stderr, /cannot listen on 127\.0\.0\.1:\d+/);
      // The way out ran Shutdown: the state file was written as on any normal end.
      JSON.parse(await readFile(join(dataDir, 'app_state.json'), 'utf8'));
    } finally {
      taken.closeAllConnections();
      await new Promise((resolve) => taken.close(resolve));
    }
  });
