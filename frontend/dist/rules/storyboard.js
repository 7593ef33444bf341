// Storyboards and shot scripts without a DOM: shot prompts, batch-import headers, the records that
// tie a task to its shot's entities, the text-to-image list and its suffix rule.
(function (root) {
  'use strict';

  var A = root.VlAssets || (typeof require === 'function' ? require('./assets.js') : null);
  var RECORDS_MAX = 800;
  var KINDS = [
    { kind: '人物', list: 'characters' },
    { kind: '场景', list: 'scenes' },
    { kind: '道具', list: 'props' }
  ];
  var FREE_NAME = '手动输入';

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function arr(v) { return Array.isArray(v) ? v : []; }

  // A parse answer as an object, or null when it is not a storyboard.
  function readResult(res) {
    var r = res;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch (err) { return null; }
    }
    return r && typeof r === 'object' && Array.isArray(r.shots) ? r : null;
  }

  function byId(list) {
    var m = {};
    arr(list).forEach(function (e) { if (e && e.id !== undefined && e.id !== null) m[str(e.id)] = e; });
    return m;
  }

  function shotText(result, shot) {
    var scenes = byId(result.scenes), chars = byId(result.characters);
    var lines = ['{分镜 ' + str(shot.id) + '}'];
    var sceneId = str(shot.scene_id);
    if (sceneId) {
      var sc = scenes[sceneId];
      lines.push('【场景】' + (sc ? str(sc.name) || sceneId : sceneId));
    }
    var names = arr(shot.characters).map(function (id) {
      var c = chars[str(id)];
      return c ? str(c.name) || str(id) : '';
    }).filter(Boolean);
    if (names.length) lines.push('【出镜角色】' + names.join('、'));
    arr(shot.slices).forEach(function (s, i) {
      s = s || {};
      var parts = [];
      if (str(s.camera)) parts.push('镜头：' + s.camera);
      if (str(s.stance)) parts.push('站位：' + s.stance);
      if (str(s.action)) parts.push('动作：' + s.action);
      if (str(s.line)) {
        var who = chars[str(s.speaker)];
        parts.push('台词：' + (who && str(who.name) ? who.name + '：' : '') + s.line);
      }
      lines.push('【镜头 ' + (i + 1) + '】' + parts.join('；'));
    });
    return lines.join('\n');
  }

  // The shot's prop ids: its own list when it has one, else the props named in its slices.
  function shotPropIds(result, shot) {
    var own = [shot.props, shot.prop_ids, shot.props_ids];
    for (var i = 0; i < own.length; i++) {
      if (Array.isArray(own[i]) && own[i].length) return own[i].map(str);
    }
    var text = A.normalize(arr(shot.slices).map(function (s) {
      s = s || {};
      return [str(s.action), str(s.stance), str(s.line)].join(' ');
    }).join(' '));
    return arr(result.props).map(function (p) { return { id: str(p && p.id), n: A.normalize(p && p.name) }; })
      .filter(function (p) { return p.n.length >= 2 && text.indexOf(p.n) >= 0; })
      .sort(function (a, b) { return b.n.length - a.n.length; })
      .map(function (p) { return p.id; });
  }

  function entityRecord(result, shot, prompt, now) {
    return {
      at: now,
      shotId: str(shot.id),
      sceneId: str(shot.scene_id),
      characterIds: arr(shot.characters).map(str),
      propIds: shotPropIds(result, shot),
      prompt: prompt
    };
  }

  // Records keyed by task number, the oldest dropped past the cap. Returns a new object.
  function putRecord(records, id, record) {
    var out = {};
    Object.keys(records || {}).forEach(function (k) { out[k] = records[k]; });
    out[str(id)] = record;
    var keys = Object.keys(out);
    if (keys.length > RECORDS_MAX) {
      keys.sort(function (a, b) { return (out[a].at || 0) - (out[b].at || 0); });
      keys.slice(0, keys.length - RECORDS_MAX).forEach(function (k) { delete out[k]; });
    }
    return out;
  }

  function shotIdIn(prompt) {
    var m = /\{\s*分镜\s*([^}\s]+)/.exec(str(prompt));
    return m ? m[1] : '';
  }

  // The record of a task: the stored one when it still describes this task, else one rebuilt from
  // the last storyboard when the prompt names one of its shots. { record, records } (records may
  // have lost a stale entry or gained a rebuilt one).
  function findRecord(records, task, lastResult, now) {
    var key = str(task.id);
    var shotId = shotIdIn(task.prompt);
    var rec = records && records[key];
    var out = records || {};
    if (rec) {
      if ((shotId && rec.shotId === shotId) || rec.prompt === task.prompt) return { record: rec, records: out };
      out = {};
      Object.keys(records).forEach(function (k) { if (k !== key) out[k] = records[k]; });
    }
    if (shotId && lastResult) {
      var shot = arr(lastResult.shots).filter(function (s) { return s && str(s.id) === shotId; })[0];
      if (shot) {
        var built = entityRecord(lastResult, shot, task.prompt, now);
        return { record: built, records: putRecord(out, key, built) };
      }
    }
    return { record: null, records: out };
  }

  // ---- batch import ----

  var HEADER_RE = /^\s*\{\s*分镜\s*(\d+)\s*(?:[-－]\s*\d+\s*秒\s*)?\}\s*$/;
  var SEPARATOR_RE = /^\s*-{3,}\s*$/;

  function splitShots(text) {
    var shots = [];
    var cur = null;
    str(text).split(/\r?\n/).forEach(function (line) {
      var m = HEADER_RE.exec(line);
      if (m) {
        cur = { number: m[1], lines: [] };
        shots.push(cur);
        return;
      }
      if (!cur || SEPARATOR_RE.test(line)) return;
      cur.lines.push(line);
    });
    return shots.map(function (s) {
      var body = s.lines.join('\n').trim();
      return body ? { number: s.number, prompt: '{分镜 ' + s.number + '}\n\n' + body } : null;
    }).filter(Boolean);
  }

  // ---- text-to-image ----

  function freeEntry(prompt) {
    return { kind: '手动', name: FREE_NAME, entityId: '', prompt: str(prompt), status: '', progress: 0, assetPath: '', manual: true };
  }

  function withSuffix(prompt, suffix) {
    var s = str(suffix).trim();
    if (!s || str(prompt).indexOf(s) >= 0) return str(prompt);
    return str(prompt) + '，' + s;
  }

  // The new list after a parse: one entry per entity, images of the old list kept by kind and id.
  function t2iFromResult(result, old) {
    var oldList = arr(old);
    var fresh = [];
    KINDS.forEach(function (k) {
      arr(result[k.list]).forEach(function (e) {
        if (!e) return;
        var id = str(e.id);
        fresh.push({ kind: k.kind, name: str(e.name) || id, entityId: id, prompt: str(e.image_prompt),
          status: '', progress: 0, assetPath: '', manual: false });
      });
    });
    fresh.forEach(function (n) {
      var prev = oldList.filter(function (o) {
        return o && !o.manual && o.kind === n.kind && (n.entityId ? o.entityId === n.entityId : o.name === n.name);
      })[0];
      if (!prev) return;
      if (!n.entityId && prev.entityId) n.entityId = prev.entityId;
      if (prev.assetPath) {
        n.assetPath = prev.assetPath;
        n.status = prev.status || '已生成';
        n.progress = 1;
      }
    });
    var free = oldList.filter(function (o) { return o && o.manual; })[0];
    fresh.push(free ? normalizeEntry(free) : freeEntry(''));
    return fresh;
  }

  function normalizeEntry(e) {
    e = e || {};
    return {
      kind: str(e.kind), name: str(e.name), entityId: str(e.entityId), prompt: str(e.prompt),
      status: str(e.status), progress: e.assetPath ? 1 : 0, assetPath: str(e.assetPath), manual: !!e.manual
    };
  }

  // A stored list as the page uses it: exactly one free entry, at the end.
  function t2iFromStore(list) {
    var entries = arr(list).filter(function (e) { return e && typeof e === 'object'; }).map(normalizeEntry);
    var free = entries.filter(function (e) { return e.manual; })[0];
    var rest = entries.filter(function (e) { return !e.manual; });
    rest.push(free || freeEntry(''));
    return rest;
  }

  function t2iForStore(list) {
    return arr(list).map(function (e) {
      return { kind: e.kind, name: e.name, entityId: e.entityId, prompt: e.prompt, status: e.status, assetPath: e.assetPath, manual: !!e.manual };
    });
  }

  function t2iSummary(list) {
    var real = arr(list).filter(function (e) { return !e.manual; });
    var text = '共 ' + real.length + ' 条';
    ['人物', '场景', '道具'].forEach(function (k) {
      var n = real.filter(function (e) { return e.kind === k; }).length;
      if (n) text += ' · ' + k + ' ' + n;
    });
    var free = arr(list).filter(function (e) { return e.manual; })[0];
    if (free && free.prompt.trim()) text += ' · 手动 1';
    return text;
  }

  // Images of entries for a shot's scene, characters and props, by kind and id and name.
  function shotEntityImages(result, shot, list) {
    var scenes = byId(result.scenes), chars = byId(result.characters), props = byId(result.props);
    var out = [];
    var pick = function (kind, id, ent) {
      if (!id) return;
      var name = ent ? str(ent.name) || id : id;
      arr(list).forEach(function (e) {
        if (e.kind === kind && e.entityId === id && e.name === name && e.assetPath && out.indexOf(e.assetPath) < 0) out.push(e.assetPath);
      });
    };
    pick('场景', str(shot.scene_id), scenes[str(shot.scene_id)]);
    arr(shot.characters).forEach(function (id) { pick('人物', str(id), chars[str(id)]); });
    shotPropIds(result, shot).forEach(function (id) { pick('道具', id, props[id]); });
    return out;
  }

  // The images to add to one task: by its record's entities, else by names in its prompt.
  function candidatesFor(task, record, list, lastResult) {
    var grouped = {}, older = [];
    arr(list).forEach(function (e) {
      if (e.manual || !e.assetPath) return;
      if (e.entityId) (grouped[e.kind + ':' + e.entityId] = grouped[e.kind + ':' + e.entityId] || []).push(e.assetPath);
      else older.push(e);
    });
    var out = [];
    var add = function (p) { if (out.indexOf(p) < 0) out.push(p); };
    if (record) {
      var names = {
        '场景': byId(lastResult && lastResult.scenes),
        '人物': byId(lastResult && lastResult.characters),
        '道具': byId(lastResult && lastResult.props)
      };
      var want = [['场景', record.sceneId]].concat(
        arr(record.characterIds).map(function (id) { return ['人物', id]; }),
        arr(record.propIds).map(function (id) { return ['道具', id]; }));
      want.forEach(function (w) {
        if (!w[1]) return;
        var own = grouped[w[0] + ':' + w[1]];
        if (own && own.length) {
          own.forEach(add);
          return;
        }
        var ent = names[w[0]][w[1]];
        if (!ent) return;
        older.forEach(function (e) { if (e.kind === w[0] && e.name === str(ent.name)) add(e.assetPath); });
      });
    }
    if (!out.length) {
      older.forEach(function (e) { if (e.name && str(task.prompt).indexOf(e.name) >= 0) add(e.assetPath); });
    }
    return out;
  }

  var api = {
    RECORDS_MAX: RECORDS_MAX,
    FREE_NAME: FREE_NAME,
    readResult: readResult,
    shotText: shotText,
    shotPropIds: shotPropIds,
    entityRecord: entityRecord,
    putRecord: putRecord,
    shotIdIn: shotIdIn,
    findRecord: findRecord,
    splitShots: splitShots,
    freeEntry: freeEntry,
    withSuffix: withSuffix,
    t2iFromResult: t2iFromResult,
    t2iFromStore: t2iFromStore,
    t2iForStore: t2iForStore,
    t2iSummary: t2iSummary,
    shotEntityImages: shotEntityImages,
    candidatesFor: candidatesFor
  };
  root.VlStoryboard = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
