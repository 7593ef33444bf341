// Checks and texts of the sign-in controls, kept apart from the DOM.
(function (root) {
  'use strict';

  function charCount(text) {
    return Array.from(String(text || '')).length;
  }

  // The first failing check of the registration form, or null. `focus` names the field that
  // should take the keyboard. The service checks everything again; this only saves a round trip.
  function registerProblem(account, password, confirm, card) {
    if (!String(account || '').trim() || !password) return { msg: '请输入账号与密码', focus: '' };
    var n = charCount(password);
    if (n < 8 || n > 128) return { msg: '密码长度需为 8-128 位', focus: '' };
    if (confirm !== password) return { msg: '两次输入的密码不一致', focus: 'confirm' };
    if (!String(card || '').trim()) return { msg: '首次注册必须填写充值卡密（注册即充值）', focus: 'card' };
    return null;
  }

  // formatPoints: the option rules' point formatting.
  function authLabel(state, formatPoints) {
    var s = state || {};
    if (!s.authed) return '未登录';
    return (s.account || '已登录') + ' · 余额 ' + formatPoints(s.balance) + ' 积分';
  }

  function resultMessage(result, okWord, failWord) {
    var r = result || {};
    if (r.msg) return String(r.msg);
    return r.ok ? okWord : failWord;
  }

  var api = { registerProblem: registerProblem, authLabel: authLabel, resultMessage: resultMessage };
  root.VlAccount = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
