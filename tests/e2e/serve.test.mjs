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
      const m = /^VELLORAN_SERVE_URL=(http:\/\/127\.\d+\.\d+\.\d+:\d+\/__session\?token=\S+)$/.exec(line.trim());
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
  const html = `<!doctype html><iframe id="framed" src="${origin}/studio"></iframe><script>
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
  const cookies = [];
  const server = createServer((req, res) => {
    cookies.push(req.headers.cookie || '');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => Array.isArray(window.__done), null, { timeout: 15_000 });
    // The framed app: refused by the browser, so nothing of ours renders inside the foreign page.
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const framedApp = frame ? await frame.locator('#promptInput').count().catch(() => 0) : 0;
    return { statuses: await page.evaluate(() => window.__done), cookies, framedApp };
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

    const child = spawn(BIN, ['--serve', '--port', '0', '--origin', 'http://127.0.0.1:9', '--data-dir', dataDir], {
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
      // Our session cookie never reaches another local server, and our pages cannot be framed there.
      assert.ok(attacked.cookies.length > 0);
      assert.deepEqual(attacked.cookies.filter((c) => c.includes('vl_session')), [], JSON.stringify(attacked.cookies));
      assert.equal(attacked.framedApp, 0, 'the workbench rendered inside a foreign page');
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
    // Taken on every address: the program serves on a loopback address of its own.
    await new Promise((resolve) => taken.listen(0, resolve));
    try {
      const child = spawn(BIN, ['--serve', '--port', String(taken.address().port), '--origin', 'http://127.0.0.1:9',
        '--data-dir', dataDir], {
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
      assert.match(stderr, /cannot listen on 127\.\d+\.\d+\.\d+:\d+/);
      // The way out ran Shutdown: the state file was written as on any normal end.
      JSON.parse(await readFile(join(dataDir, 'app_state.json'), 'utf8'));
    } finally {
      taken.closeAllConnections();
      await new Promise((resolve) => taken.close(resolve));
    }
  });

// What anyone on this machine can send before proving the token: a head without end, heads sent
// a byte at a time. Neither may grow the program or keep it from answering its own pages; and a
// page asking for a FIFO's text gets a refusal instead of a thread blocked for good.
test('floods before authentication leave the program small and answering; ReadTextFile refuses a FIFO',
  { skip: SKIP, timeout: 120_000 }, async (t) => {
    const { connect } = await import('node:net');
    const { execFileSync } = await import('node:child_process');
    const dataDir = await mkdtemp(join(tmpdir(), 'velloran-e2e-flood-'));
    const child = spawn(BIN, ['--serve', '--port', '0', '--origin', 'http://127.0.0.1:9', '--data-dir', dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = { text: '' };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { output.text = tail(output.text + chunk, 16_000); });
    const slow = [];
    try {
      const url = new URL(await readServeUrl(child, output, 20_000));
      const token = url.searchParams.get('token');
      const call = async (method, args, ms = 10_000) => {
        const res = await fetch(`${url.origin}/__bridge/call/${method}`, {
          method: 'POST', body: JSON.stringify(args), signal: AbortSignal.timeout(ms),
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        });
        return res.json();
      };
      const rss = async () => Number(/VmRSS:\s+(\d+) kB/.exec(await readFile(`/proc/${child.pid}/status`, 'utf8'))[1]) * 1024;
      assert.equal((await call('GetAppVersion', [])).result, '10.54');
      const before = await rss();

      // 3,000,000 header lines on one unauthenticated connection.
      let sentLines = 0;
      await new Promise((resolve) => {
        const sock = connect(Number(url.port), url.hostname, () => {
          sock.write(`GET / HTTP/1.1\r\nHost: ${url.host}\r\n`);
          const chunk = 'X-Flood: 1\r\n'.repeat(10_000);
          const pump = () => {
            while (sentLines < 3_000_000) {
              sentLines += 10_000;
              if (!sock.write(chunk)) { sock.once('drain', pump); return; }
            }
            sock.end();
          };
          pump();
        });
        sock.on('error', resolve);
        sock.on('close', resolve);
      });
      const grown = (await rss()) - before;
      t.diagnostic(`header flood: ${sentLines} lines offered, resident memory grew by ${(grown / 1048576).toFixed(1)} MiB`);
      assert.ok(grown < 64 * 1048576, `grew by ${grown} bytes`);

      // 120 connections that send a few bytes of a head and then nothing.
      await Promise.all(Array.from({ length: 120 }, () => new Promise((resolve) => {
        const s = connect(Number(url.port), url.hostname, () => { s.write('GET / HTTP/1.1\r\nHo'); resolve(); });
        s.on('error', resolve);
        slow.push(s);
      })));
      const started = performance.now();
      assert.equal((await call('GetAppVersion', [], 5_000)).result, '10.54');
      t.diagnostic(`GetAppVersion beside 120 slow connections: ${(performance.now() - started).toFixed(0)} ms`);

      const fifo = join(dataDir, 'script.fifo');
      execFileSync('mkfifo', [fifo]);
      const read = await call('ReadTextFile', [fifo]);
      assert.match(String(read.error), /只能读取普通文本文件/);
      assert.equal((await call('GetAppVersion', [])).result, '10.54');
    } finally {
      for (const s of slow) s.destroy();
      child.kill('SIGKILL');
    }
  });
