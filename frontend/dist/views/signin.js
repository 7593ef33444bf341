// The top bar's account area, the login / registration dialog and the top-up dialog.
(function () {
  'use strict';

  var A = window.VlAccount;
  var O = window.VlOptions;
  var T = window.VlTasks;
  var TOPUP_CLOSE_MS = 800;
  var KEEPALIVE_MS = 60000;

  var $ = function (id) { return document.getElementById(id); };
  var ctx = null;
  var loginBusy = false;
  var registerBusy = false;

  var call = window.VlHost.call;

  function setMsg(id, text) {
    $(id).textContent = text;
  }

  function openModal(id) {
    $(id).classList.remove('hidden');
  }

  function closeModal(id) {
    $(id).classList.add('hidden');
  }

  function showRegisterFields(show) {
    $('registerFields').hidden = !show;
    $('btnRegister').classList.toggle('btn-primary', show);
  }

  // Resolves with the state shown, or null when the backend could not say (nothing changes then).
  function refresh() {
    return call('AuthState').then(function (st) {
      var s = st || {};
      var authed = !!s.authed;
      var label = $('authLabel');
      label.textContent = A.authLabel(s, O.formatPoints);
      label.classList.toggle('ok', authed);
      $('btnLogin').textContent = authed ? '退出登录' : '登录';
      $('btnTopup').hidden = !authed;
      var detail = { authed: authed, account: s.account || '', balance: s.balance || 0 };
      window.dispatchEvent(new CustomEvent('auth:updated', { detail: detail }));
      return detail;
    }, function () { return null; });
  }

  function openLogin() {
    showRegisterFields(false);
    setMsg('loginMsg', '');
    openModal('loginModal');
    var user = $('loginUser');
    (user.value ? $('loginPwd') : user).focus();
  }

  function mainButton() {
    call('AuthState').then(function (s) {
      if (s && s.authed) {
        return call('Logout').catch(function () {}).then(refresh);
      }
      openLogin();
      return null;
    }, openLogin);
  }

  function login() {
    if (loginBusy) return;
    var account = $('loginUser').value.trim();
    var password = $('loginPwd').value;
    if (!account || !password) {
      setMsg('loginMsg', '请输入账号与密码');
      return;
    }
    showRegisterFields(false);
    loginBusy = true;
    $('btnLoginSubmit').disabled = true;
    setMsg('loginMsg', '登录中...');
    call('Login', [account, password]).then(function (r) {
      setMsg('loginMsg', A.resultMessage(r, '登录成功', '登录失败'));
      if (r && r.ok) {
        closeModal('loginModal');
        $('loginPwd').value = '';
        return Promise.all([refresh(), ctx.reloadModels()]);
      }
      return null;
    }, function (err) {
      setMsg('loginMsg', T.messageOf(err));
    }).then(function () {
      loginBusy = false;
      $('btnLoginSubmit').disabled = false;
    });
  }

  function register() {
    if (registerBusy) return;
    showRegisterFields(true);
    var account = $('loginUser').value;
    var password = $('loginPwd').value;
    var confirm = $('loginPwd2').value;
    var card = $('loginCard').value;
    var problem = A.registerProblem(account, password, confirm, card);
    if (problem) {
      setMsg('loginMsg', problem.msg);
      if (problem.focus === 'confirm') $('loginPwd2').focus();
      if (problem.focus === 'card') $('loginCard').focus();
      return;
    }
    registerBusy = true;
    $('btnRegister').disabled = true;
    setMsg('loginMsg', '注册中...');
    call('Register', [account.trim(), password, card.trim()]).then(function (r) {
      setMsg('loginMsg', A.resultMessage(r, '注册成功', '注册失败'));
      if (r && r.ok) {
        $('loginCard').value = '';
        $('loginPwd2').value = '';
        showRegisterFields(false);
      }
    }, function (err) {
      setMsg('loginMsg', T.messageOf(err));
    }).then(function () {
      registerBusy = false;
      $('btnRegister').disabled = false;
    });
  }

  function exitButton() {
    var caps = (window.host && window.host.caps) || {};
    if (caps.quit === true) {
      call('Quit').catch(function () {});
      return;
    }
    closeModal('loginModal');
    if (window.appNav) window.appNav.navigate('/');
  }

  function openTopup() {
    $('topupCode').value = '';
    setMsg('topupMsg', '');
    openModal('topupModal');
    $('topupCode').focus();
  }

  function topup() {
    var code = $('topupCode').value.trim();
    if (!code) {
      setMsg('topupMsg', '请输入充值卡密');
      return;
    }
    setMsg('topupMsg', '充值中...');
    call('Topup', [code]).then(function (r) {
      setMsg('topupMsg', A.resultMessage(r, '充值成功', '充值失败'));
      if (r && r.ok) {
        $('topupCode').value = '';
        refresh();
        setTimeout(function () { closeModal('topupModal'); }, TOPUP_CLOSE_MS);
      }
    }, function (err) {
      setMsg('topupMsg', T.messageOf(err));
    });
  }

  function onEnter(el, fn) {
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        fn();
      }
    });
  }

  function closeOnMask(id) {
    $(id).addEventListener('click', function (ev) {
      if (ev.target === $(id)) closeModal(id);
    });
  }

  // A lost session reopens the dialog only where signing in is needed to go on.
  function onAuthChanged() {
    refresh().then(function () {
      return call('AuthState');
    }).then(function (s) {
      if (!(s && s.authed) && window.__appView === 'studio') openLogin();
    }, function () {});
  }

  function keepAlive() {
    var caps = (window.host && window.host.caps) || {};
    if (caps.credentialStore) return;
    setInterval(function () {
      if (document.visibilityState === 'visible') refresh();
    }, KEEPALIVE_MS);
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') refresh();
    });
  }

  // Bound exactly once per page: a second binding would send two logins per Enter.
  function init(context) {
    ctx = context;
    $('btnLogin').addEventListener('click', mainButton);
    $('btnLoginSubmit').addEventListener('click', login);
    $('btnRegister').addEventListener('click', register);
    $('btnLoginExit').addEventListener('click', exitButton);
    onEnter($('loginPwd'), function () { $('btnLoginSubmit').click(); });
    $('btnTopup').addEventListener('click', openTopup);
    $('btnTopupSubmit').addEventListener('click', topup);
    $('btnTopupCancel').addEventListener('click', function () { closeModal('topupModal'); });
    onEnter($('topupCode'), topup);
    closeOnMask('loginModal');
    closeOnMask('topupModal');
    document.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape') return;
      closeModal('topupModal');
      closeModal('loginModal');
    });
    if (window.host && typeof window.host.on === 'function') window.host.on('auth:changed', onAuthChanged);
    // Other views ask through these rather than reaching this one.
    window.addEventListener('auth:refresh', function () { refresh(); });
    window.addEventListener('auth:login', function () { openLogin(); });
    keepAlive();
  }

  window.VlSignin = { init: init, refresh: refresh, openLogin: openLogin };
})();
