// The account over the bridge in serve mode, against a spawned dev service: what the pages do
// when they sign in, read the state and the models, and sign out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, access } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';

test('sign-in, state, models and sign-out over the bridge', { skip: SKIP_WITHOUT_SERVICE, timeout: 60000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-bridge-'));
  const dev = await startDevService();
  let app;
  try {
    const origin = dev.origin;
    app = await startProgram(origin, home);
    const { call } = app;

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
