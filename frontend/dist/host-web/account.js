// Browser host, account: the session (the service's cookie, never seen by a script), sign-in,
// registration, top-up, billing, the account's API tokens, and what the service offers this
// account (models, options, the client policy).
(function () {
  'use strict';

  var MODELS_TTL_MS = 60000;

  function part(h) {
    var R = h.R, str = h.str;
    var models = null, modelsAt = 0, client = {};

    function authState() {
      return h.request('GET', '/bff/session', undefined, { quiet401: true }).then(function (d) {
        d = d || {};
        return { authed: !!d.loggedIn, account: str(d.name), balance: Number(d.balance) || 0 };
      }, function () { return { authed: false, account: '', balance: 0 }; });
    }

    function getModels() {
      if (models && Date.now() - modelsAt < MODELS_TTL_MS) return Promise.resolve(models);
      return h.request('GET', '/caps').then(function (d) {
        d = d || {};
        client = d.client && typeof d.client === 'object' ? d.client : {};
        models = { models: d.models || [], options: d.options || {}, image: client.image || {} };
        modelsAt = Date.now();
        h.sendWatch();
        return models;
      }, function () { return models || { models: [], options: {}, image: {} }; });
    }

    function modelOf(name) {
      var list = (models && models.models) || [];
      for (var i = 0; i < list.length; i++) if (list[i] && (list[i].model === name || list[i].id === name)) return list[i];
      return null;
    }

    function account(path, body, okMsg) {
      return h.request('POST', path, body, { quiet401: true }).then(function (d) {
        return { ok: true, msg: okMsg(d || {}), account: str(body.username), balance: Number(d && d.balance) || 0 };
      }, function (err) { return { ok: false, msg: R.errorText(err) }; });
    }

    function listTokens() {
      return h.tokenPanel('GET', '/api/token/?p=0&size=100').then(function (d) { return d && d.items; });
    }
    function revealToken(id) {
      return h.tokenPanel('POST', '/api/token/' + encodeURIComponent(id) + '/key').then(function (d) { return d && d.key; });
    }
    // The panel does not answer the new key; the token is found again by its name. The newest
    // of that name is the one just made (older ones of the same name are someone's earlier).
    // Once it is made, a failure to show its key is marked `created`: the token exists.
    function createToken(name) {
      return h.tokenPanel('POST', '/api/token/', {
        name: name, remain_quota: 0, unlimited_quota: true, expired_time: -1,
        model_limits_enabled: false, group: ''
      }).then(function () {
        return listTokens().then(function (items) {
          var mine = (Array.isArray(items) ? items : []).filter(function (t) {
            return String((t && t.name) || '').trim() === name;
          }).sort(function (a, b) { return Number(b.id) - Number(a.id); })[0];
          if (!mine) return { name: name, key: '' };
          return revealToken(mine.id).then(function (key) {
            var t = Object.assign({}, mine);
            t.key = key;
            return t;
          });
        }).then(null, function (err) {
          var e = err instanceof Error ? err : new Error(String(err));
          e.created = true;
          throw e;
        });
      });
    }

    h.authState = authState;
    h.getModels = getModels;
    h.modelOf = modelOf;
    h.clientPolicy = function () { return client; };

    return {
      AuthState: authState,
      Login: function (user, pwd) {
        return account('/bff/login', { username: str(user), password: str(pwd) }, function () { return '登录成功'; }).then(function (r) {
          if (!r.ok) return r;
          h.authSettled();
          return h.loadHistory().then(function () { h.authChanged(); return r; });
        });
      },
      Register: function (user, pwd, card) {
        return account('/bff/register', { username: str(user), password: str(pwd), card: str(card) }, function (d) {
          return Number(d.added) > 0 ? '注册成功，已到账 ' + d.added + ' 积分，请登录' : '注册成功，请登录';
        });
      },
      Topup: function (code) {
        return h.request('POST', '/bff/topup', { key: str(code) }).then(function (d) {
          h.authChanged();
          return { ok: true, msg: '充值成功', balance: Number(d && d.balance) || 0 };
        }, function (err) { return { ok: false, msg: R.errorText(err) }; });
      },
      Logout: function () {
        // A 401 here means the session had already ended: one auth change, said below, not two.
        return h.request('POST', '/bff/logout', undefined, { quiet401: true }).catch(function () {})
          .then(function () { h.authSettled(); h.authChanged(); });
      },
      TryAutoLogin: function () {
        return authState().then(function (st) {
          if (st.authed) { h.authSettled(); h.loadHistory(); }
          return { ok: st.authed, msg: '', account: st.account, balance: st.balance };
        });
      },
      Billing: function (limit, before) {
        var q = '?limit=' + encodeURIComponent(limit > 0 ? limit : 50);
        if (before > 0) q += '&before=' + encodeURIComponent(before);
        return h.request('GET', '/bff/billing' + q);
      },
      GetModels: getModels,
      ListAPITokens: listTokens,
      CreateAPIToken: createToken,
      RevealAPIToken: revealToken,
      DeleteAPIToken: function (id) {
        return h.tokenPanel('DELETE', '/api/token/' + encodeURIComponent(id));
      }
    };
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).account = part;
})();
