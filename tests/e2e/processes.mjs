// Shared pieces of the tests that run the real program and the dev service as processes.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';

export const BIN = process.env.VELLORAN_BIN;
export const DEVSERVICE = process.env.VELLORAN_DEVSERVICE_BIN;
export const SKIP_WITHOUT_SERVICE = BIN && DEVSERVICE ? false : 'VELLORAN_BIN and VELLORAN_DEVSERVICE_BIN are needed';

// Starts a process and waits for the first line of its standard output that matches `pattern`;
// `line` resolves with the pattern's first group, or rejects with what the process said.
export function startAndRead(cmd, args, pattern, env) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const line = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start:\n${output}`)), 20000);
    createInterface({ input: child.stdout }).on('line', (l) => {
      output += l + '\n';
      const m = pattern.exec(l.trim());
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} exited (${code}) before it was ready:\n${output}`));
    });
  });
  return { child, line };
}

// Sends the signal unless the process has ended already; resolves with its exit code, or with
// 'hung' (after a SIGKILL) when it has not ended within `graceMs`, so a test fails rather than waits.
export function endProcess(child, signal = 'SIGTERM', graceMs = 30000) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve(child?.exitCode ?? null);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve('hung');
    }, graceMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill(signal);
  });
}

// The header of a 512 × 512 PNG, which is all the size checks read, and a unique tail.
export function pngHeader(tailBytes) {
  const head = Buffer.from('89504e470d0a1a0a0000000d49484452000002000000020008060000001f15c489', 'hex');
  return Buffer.concat([head, randomBytes(tailBytes)]);
}

// The dev service on a free port: its origin, its process, and `control(path, body, method)` for
// its /__dev routes, which answers the route's JSON (null for an empty answer) and throws with the
// route's answer when it refuses.
export async function startDevService() {
  const dev = startAndRead(DEVSERVICE, ['--port', '0'], /^VELLORAN_DEVSERVICE_URL=(\S+)$/, {});
  let origin;
  try {
    origin = await dev.line;
  } catch (err) {
    await endProcess(dev.child, 'SIGKILL');
    throw err;
  }
  const control = async (path, body, method = 'POST') => {
    const res = await fetch(`${origin}/__dev/${path}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`__dev/${path}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return { child: dev.child, origin, control };
}

// The program in serve mode on its own data folder, against the service at `origin`, with `env`
// added to its environment; the credential key stays in that folder (no desktop keyring is asked). `call` answers a bound
// method's result and throws with its error text.
export async function startProgram(origin, home, env = {}) {
  const app = startAndRead(BIN, ['--serve', '--port', '0', '--origin', origin, '--data-dir', home],
    /^VELLORAN_SERVE_URL=(\S+)$/, { XDG_DATA_HOME: `${home}/xdg`, DBUS_SESSION_BUS_ADDRESS: '', ...env });
  let session;
  try {
    session = new URL(await app.line);
  } catch (err) {
    await endProcess(app.child, 'SIGKILL');
    throw err;
  }
  const auth = { Authorization: `Bearer ${session.searchParams.get('token')}` };
  const call = async (method, ...args) => {
    const res = await fetch(`${session.origin}/__bridge/call/${method}`, {
      method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    if (res.status !== 200) throw new Error(`${method}: HTTP ${res.status}`);
    let body = await res.json();
    if (typeof body.later === 'string') {
      // A call that answers later: asked for until it is ready (the pages wait for the event).
      await waitUntil(async () => {
        const r = await fetch(`${session.origin}/__bridge/reply/${body.later}`, {
          method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: '[]',
        });
        body = await r.json();
        return !body.pending;
      }, 120000, `${method}'s answer`);
    }
    if ('error' in body) throw new Error(`${method}: ${body.error}`);
    return body.result;
  };
  // sessionUrl: the address a browser opens to be let in (the serve line itself).
  return { child: app.child, origin: session.origin, sessionUrl: session.href, auth, call };
}

// Resolves once `done()` (which may answer a promise) is true, checking every 50 ms; rejects
// naming `what` after `limitMs`.
export async function waitUntil(done, limitMs, what) {
  const end = Date.now() + limitMs;
  while (!(await done())) {
    if (Date.now() > end) throw new Error(`${what}: not within ${limitMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs `action` and resolves once the program has sent the event `name`, listening on its event
// stream from before the action; rejects when none comes within 20 s.
export async function afterProgramEvent(app, name, action) {
  const abort = new AbortController();
  const stream = await fetch(`${app.origin}/__bridge/events`, { headers: app.auth, signal: abort.signal });
  const pattern = new RegExp(`^event: ${name}$`, 'm');
  const seen = (async () => {
    const decoder = new TextDecoder();
    let buf = '';
    for await (const piece of stream.body) {
      buf += decoder.decode(piece, { stream: true });
      if (pattern.test(buf)) return;
    }
    throw new Error(`the event stream ended before "${name}"`);
  })();
  let timer;
  try {
    await action();
    await Promise.race([seen, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no "${name}" within 20 s`)), 20000);
    })]);
  } finally {
    clearTimeout(timer);
    abort.abort();
    seen.catch(() => {});
  }
}

// Signs in and waits for the history merge that sign-in starts (it replaces the task list and
// ends with "tasks:changed").
export async function signInAndSettle(app, account = 'demo', password = 'demo-pass-123') {
  await afterProgramEvent(app, 'tasks:changed', async () => {
    const login = await app.call('Login', account, password);
    if (!login.ok) throw new Error(`sign-in failed: ${login.msg}`);
  });
}
