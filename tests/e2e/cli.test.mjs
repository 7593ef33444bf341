// The command line against the dev service: tasks added, submitted and waited for from a terminal
// while the program in serve mode shows the same tasks; a program the command line started for
// itself killed in the middle of a wait, and the next wait ending the work with one job a task;
// a job the service fails ends the wait with status 1 and its worded error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BIN, endProcess, pngHeader, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';

// Runs `velloran ARGS` to its end: its exit status, standard output and error.
function cli(home, origin, args, input) {
  return new Promise((resolve) => {
    const child = execFile(BIN, ['--data-dir', home, '--origin', origin, ...args],
      { env: { ...process.env, XDG_DATA_HOME: `${home}/xdg`, DBUS_SESSION_BUS_ADDRESS: '' }, timeout: 180_000 },
      (err, stdout, stderr) => resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

async function references(home) {
  const a = join(home, '参考甲.png');
  const b = join(home, '参考乙.png');
  await writeFile(a, pngHeader(4096));
  await writeFile(b, pngHeader(4096));
  return [a, b];
}

async function addThree(home, origin) {
  const [a, b] = await references(home);
  const ids = [];
  for (const n of [1, 2, 3]) {
    const r = await cli(home, origin, ['add', '--prompt', `批量第 ${n} 条`, '--image', a, '--image', b, '--model', 'vl-orin-2']);
    assert.equal(r.code, 0, r.stderr);
    ids.push(Number(r.stdout.trim()));
  }
  return ids;
}

// The processes whose parent is `pid`, from /proc.
async function childrenOf(pid) {
  const out = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    // pid (comm) state ppid ...: the command name may hold spaces, so read after its last ')'.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid) out.push(name);
  }
  return out;
}

async function serviceCopy(origin, taskID) {
  return Buffer.from(await (await fetch(`${origin}/r2/copy-${taskID}.mp4`)).arrayBuffer());
}

test('the command line adds, submits and waits through the program in serve mode, which shows the same tasks', { skip: SKIP_WITHOUT_SERVICE, timeout: 240_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-cli-'));
  let app;
  try {
    await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
    await dev.control('video', { videoBytes: 700_000 });
    app = await startProgram(dev.origin, home);
    const login = await cli(home, dev.origin, ['login', '--user', 'demo'], 'demo-pass-123\n');
    assert.equal(login.code, 0, login.stderr);
    assert.match(login.stdout, /^登录成功：演示用户（余额 \d+ 积分）/);
    assert.equal((await app.call('AuthState')).authed, true, 'the running program signed in');

    const ids = await addThree(home, dev.origin);
    const shown = (await app.call('GetTasks')).filter((t) => ids.includes(t.id));
    assert.deepEqual(shown.map((t) => t.prompt).sort(), ['批量第 1 条', '批量第 2 条', '批量第 3 条']);
    assert.ok(shown.every((t) => t.images.length === 2));

    const submit = await cli(home, dev.origin, ['submit', ...ids.map(String)]);
    assert.equal(submit.code, 0, submit.stderr);
    await dev.control('time', { speed: 8 });
    const wait = await cli(home, dev.origin, ['wait', ...ids.map(String), '--timeout', '120']);
    assert.equal(wait.code, 0, wait.stderr + wait.stdout);
    const lines = wait.stdout.trim().split('\n');
    for (const id of ids) assert.ok(lines.some((l) => l.startsWith(`#${id} 已下载 `)), wait.stdout);

    const tasks = (await app.call('GetTasks')).filter((t) => ids.includes(t.id));
    for (const t of tasks) {
      assert.equal(t.status, '已下载');
      assert.ok((await readFile(t.video_path)).equals(await serviceCopy(dev.origin, t.task_id)), `#${t.id} is the service's video`);
    }
    const listed = await cli(home, dev.origin, ['tasks', '--status', '已下载', '--json']);
    assert.equal(listed.code, 0);
    assert.deepEqual(listed.stdout.trim().split('\n').map((l) => JSON.parse(l).id).sort(), [...ids].sort());
    const balance = await cli(home, dev.origin, ['balance']);
    assert.match(balance.stdout, /^\d+(\.\d+)? 积分\n$/);
  } finally {
    await endProcess(app?.child);
    await endProcess(dev.child);
  }
});

test('a program started for the wait killed in the middle: the next wait ends the work, one job a task', { skip: SKIP_WITHOUT_SERVICE, timeout: 240_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-cli-kill-'));
  try {
    await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
    await dev.control('video', { videoBytes: 700_000 });
    assert.equal((await cli(home, dev.origin, ['login', '--user', 'demo'], 'demo-pass-123\n')).code, 0);
    const ids = await addThree(home, dev.origin);
    assert.equal((await cli(home, dev.origin, ['submit', ...ids.map(String)])).code, 0);

    // The first wait starts its own program; it is killed while the jobs are still generating.
    const first = spawn(BIN, ['--data-dir', home, '--origin', dev.origin, 'wait', ...ids.map(String)],
      { env: { ...process.env, XDG_DATA_HOME: `${home}/xdg`, DBUS_SESSION_BUS_ADDRESS: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    first.stdout.on('data', (d) => { out += d; });
    first.stderr.on('data', (d) => { out += d; });
    await waitUntil(() => out.includes('生成中'), 60_000, 'the first wait following the jobs');
    const children = await childrenOf(first.pid);
    assert.equal(children.length, 1, `one program under the wait: ${children}`);
    process.kill(Number(children[0]), 'SIGKILL');
    const code = await new Promise((resolve) => first.once('exit', resolve));
    assert.equal(code, 1, `the wait whose program died fails: ${out}`);

    await dev.control('time', { speed: 8 });
    const again = await cli(home, dev.origin, ['wait', ...ids.map(String), '--timeout', '120']);
    assert.equal(again.code, 0, again.stderr + again.stdout);
    const jobs = (await (await fetch(`${dev.origin}/__dev/jobs`)).json()).jobs;
    assert.equal(jobs.length, 3, `one job a task: ${JSON.stringify(jobs)}`);
    const videos = (await readdir(join(home, '视频下载'))).filter((n) => n.endsWith('.mp4'));
    assert.equal(videos.length, 3, `one file a task: ${videos}`);
    const listed = (await cli(home, dev.origin, ['tasks', '--json'])).stdout.trim().split('\n').map((l) => JSON.parse(l));
    for (const t of listed.filter((x) => ids.includes(x.id))) {
      assert.ok((await readFile(t.video_path)).equals(await serviceCopy(dev.origin, t.task_id)), `#${t.id} is verified`);
    }
  } finally {
    await endProcess(dev.child);
  }
});

test('a job the service fails ends the wait with status 1 and its worded error; a bad command line with 2', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-cli-fail-'));
  try {
    await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
    assert.equal((await cli(home, dev.origin, ['login', '--user', 'demo'], 'demo-pass-123\n')).code, 0);
    const [a] = await references(home);
    await dev.control('jobs', { failNext: 1 });
    const add = await cli(home, dev.origin, ['add', '--prompt', '会失败的一条', '--image', a, '--model', 'vl-orin-2', '--submit']);
    assert.equal(add.code, 0, add.stderr);
    const id = add.stdout.trim();
    await dev.control('time', { speed: 8 });
    const wait = await cli(home, dev.origin, ['wait', id, '--timeout', '60']);
    assert.equal(wait.code, 1, wait.stdout + wait.stderr);
    assert.match(wait.stderr, new RegExp(`^velloran: #${id} 失败: .+`, 'm'));

    for (const args of [['wait'], ['wait', 'x'], ['add', '--image', a], ['tasks', '--bogus'], ['submit', '1', '--json']]) {
      const r = await cli(home, dev.origin, args);
      assert.equal(r.code, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, /^velloran: /);
    }
    const help = await cli(home, dev.origin, ['wait', '--help']);
    assert.equal(help.code, 0);
    assert.match(help.stdout, /^Usage: velloran .*wait N\.\.\. \[--timeout S\]/);
  } finally {
    await endProcess(dev.child);
  }
});

test('a script becomes one task per shot from the command line, as the workbench\'s storyboard makes them', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-cli-sb-'));
  try {
    assert.equal((await cli(home, dev.origin, ['login', '--user', 'demo'], 'demo-pass-123\n')).code, 0);
    // The script of the workbench's storyboard test, with its expectations: the shots' first
    // lines, their durations fitted to the model from the service's smart lengths, the cast.
    const long = '雨'.repeat(185);
    const script = join(home, '剧本.txt');
    await writeFile(script, `场景：仓库\n${long}\n\n陈默：别动。\n他举起「旧相机」。\n\n林夏：好。\n`);
    const r = await cli(home, dev.origin, ['storyboard', script, '--duration-mode', 'smart']);
    assert.equal(r.code, 0, r.stderr);
    const ids = r.stdout.trim().split('\n').map(Number);
    assert.equal(ids.length, 3, r.stdout);
    assert.match(r.stderr, /剧本解析完成: 新增 3 个任务/);
    const tasks = (await cli(home, dev.origin, ['tasks', '--json'])).stdout.trim().split('\n').map((l) => JSON.parse(l))
      .filter((t) => ids.includes(t.id)).sort((a, b) => a.id - b.id);
    assert.deepEqual(tasks.map((t) => t.prompt.split('\n')[0]), ['{分镜 1}', '{分镜 2}', '{分镜 3}']);
    assert.deepEqual(tasks.map((t) => Number(t.duration)), [10, 5, 5]);
    assert.match(tasks[1].prompt, /【出镜角色】陈默/);
    const empty = join(home, '空.txt');
    await writeFile(empty, '  \n');
    const none = await cli(home, dev.origin, ['storyboard', empty]);
    assert.equal(none.code, 1);
    assert.match(none.stderr, /剧本内容为空/);
  } finally {
    await endProcess(dev.child);
  }
});

test('a command killed while its own program runs takes that program with it', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-cli-orphan-'));
  try {
    const id = (await cli(home, dev.origin, ['add', '--prompt', '不会结束的草稿'])).stdout.trim();
    const wait = spawn(BIN, ['--data-dir', home, '--origin', dev.origin, 'wait', id],
      { env: { ...process.env, XDG_DATA_HOME: `${home}/xdg`, DBUS_SESSION_BUS_ADDRESS: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    wait.stdout.on('data', (d) => { out += d; });
    await waitUntil(() => out.includes('待提交'), 30_000, 'the wait following the draft');
    const [program] = await childrenOf(wait.pid);
    assert.ok(program, 'a program under the wait');
    wait.kill('SIGKILL');
    await waitUntil(async () => !(await readFile(`/proc/${program}/stat`, 'utf8').then((s) => !/\) Z /.test(s), () => false)),
      20_000, 'the program ending with its command');
  } finally {
    await endProcess(dev.child);
  }
});
