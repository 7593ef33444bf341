// The account over the bridge in serve mode, against a spawned dev service: what the pages do
// when they sign in, read the state and the models, and sign out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, access } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BIN, DEVSERVICE, SKIP_WITHOUT_SERVICE, endProcess, startAndRead } from './processes.mjs';

test('sign-in, state, models and sign-out over the bridge', { skip: SKIP_WITHOUT_SERVICE, timeout: 60000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-bridge-'));
  const dev = startAndRead(DEVSERVICE, ['--port', '0'], /^VELLORAN_DEVSERVICE_URL=(\S+)$/, {});
  let app;
  try {
    const origin = await dev.line;
    // The credential key goes to this test's own folder; no desktop keyring is asked.
    app = startAndRead(BIN, ['--serve', '--port', '0', '--origin', origin, '--data-dir', home],
      /^VELLORAN_SERVE_URL=(\S+)$/, { XDG_DATA_HOME: join(home, 'xdg'), DBUS_SESSION_BUS_ADDRESS: '' });
    const session = new URL(await app.line);
    const token = session.searchParams.get('token');
    const call = async (method, ...args) => {
      const res = await fetch(`${session.origin}/__bridge/call/${method}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      assert.equal(res.status, 200, method);
      const body = await res.json();
      assert.ok(!('error' in body), `${method}: ${body.error}`);
      return body.result;
    };

    assert.deepEqual(await call('AuthState'), { authed: false, account: '', balance: 0 });
    const bad = await call('Login', 'demo', 'not-the-password');
    assert.equal(bad.ok, false);
    const ok = await call('Login', 'demo', 'demo-pass-123');
    assert.equal(ok.ok, true, ok.msg);
    assert.equal(ok.msg, '登录成功');
    const state = await call('AuthState');
    assert.equal(state.authed, true);
    assert.equal(state.account, ok.account);
    const models = await call('GetModels');
    assert.ok(Array.isArray(models.models) && models.models.length > 0, 'models after sign-in');
    assert.ok(models.image && Array.isArray(models.image.options));
    await access(join(home, 'login.cred.dpapi'));

    assert.equal(await call('Logout'), null);
    assert.deepEqual(await call('AuthState'), { authed: false, account: '', balance: 0 });
    await assert.rejects(access(join(home, 'login.cred.dpapi')));
    assert.equal((await call('GetModels')).models.length, 0);
  } finally {
    if (app) assert.equal(await endProcess(app.child), 0);
    await endProcess(dev.child);
  }
});
