// Assets and prompts without a DOM: kinds by extension, the grid's order, the "@" menu's entries,
// the matching of prompt text to asset names, slot filling and the label lines of imported shots.
(function (root) {
  'use strict';

  var EXT = {
    image: ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp'],
    audio: ['mp3', 'wav', 'ogg', 'm4a', 'aac', 'flac'],
    video: ['mp4', 'mov', 'webm', 'mkv', 'avi']
  };
  var CAPS = { images: 9, videos: 3, audios: 3 };
  var LIST_OF = { image: 'images', video: 'videos', audio: 'audios' };

  // Punctuation a name may be written with or without; one character class, built once.
  var NORM_DROP = /[\s\-_.,，。、；:：“”‘’!?！？()（）\[\]【】{}·\/#+*~^'"<>|\\]/g;
  var TOKEN_STOP = '\\s@,，。！？!?:：;；、';
  var TOKEN_RE = new RegExp('@[^' + TOKEN_STOP + ']+', 'g');
  var QUERY_RE = new RegExp('@([^' + TOKEN_STOP + ']*)$');
  var NO_SPACE = ' \t\r\n,，。！？!?:：;；、)]}》」』>"\'';
  var STRONG = '，。！？；：、（）【】《》“”‘’!?;:(){}"<>';

  function kindOf(name) {
    var m = /\.([^./\\]+)$/.exec(String(name || ''));
    if (!m) return '';
    var e = m[1].toLowerCase();
    for (var k in EXT) if (EXT[k].indexOf(e) >= 0) return k;
    return '';
  }

  function normalize(s) {
    return String(s || '').toLowerCase().replace(NORM_DROP, '');
  }

  function needsSpace(ch) {
    return !!ch && NO_SPACE.indexOf(ch) < 0;
  }

  function baseName(name) {
    var n = String(name || '');
    var dot = n.lastIndexOf('.');
    return dot > 0 ? n.slice(0, dot) : n;
  }

  function timeOf(a) {
    var t = a && (a.mtime || a.addedAt || a.createdAt);
    return typeof t === 'number' && isFinite(t) ? t : 0;
  }

  var collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;
  function compareNames(a, b) {
    a = String(a || '');
    b = String(b || '');
    return collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0);
  }

  // The grid's cards: the chosen type (or all), newest first, equal times by name.
  function visibleAssets(assets, type) {
    var list = (assets || []).filter(function (a) { return a && (!type || type === 'all' || a.type === type); });
    return list.sort(function (x, y) { return timeOf(y) - timeOf(x) || compareNames(x.name, y.name); });
  }

  // The "@" query before the caret, or null when the text there is not one.
  function mentionQuery(textBeforeCaret) {
    var m = QUERY_RE.exec(String(textBeforeCaret || ''));
    return m ? { query: m[1], start: textBeforeCaret.length - m[0].length } : null;
  }

  function mentionEntries(assets, query) {
    var q = normalize(query);
    var out = [];
    (assets || []).forEach(function (a) {
      if (!a || !a.name) return;
      var nb = normalize(baseName(a.name)), nf = normalize(a.name);
      var rank = -1;
      if (!q) rank = 2;
      else if (nb === q || nf === q) rank = 0;
      else if (nb.indexOf(q) === 0) rank = 1;
      else if (nb.indexOf(q) >= 0 || nf.indexOf(q) >= 0) rank = 2;
      if (rank >= 0) out.push({ asset: a, rank: rank });
    });
    out.sort(function (x, y) { return x.rank - y.rank || compareNames(x.asset.name, y.asset.name); });
    return out.slice(0, 60).map(function (e) { return e.asset; });
  }

  // Whether the menu should open for these entries: not when the token already names a file.
  function mentionOpens(entries, query) {
    if (!entries.length) return false;
    var q = normalize(query);
    var first = entries[0];
    return !(q && (normalize(first.name) === q));
  }

  function buildIndex(assets) {
    var ix = { base: new Map(), full: new Map(), nbase: new Map(), nfull: new Map() };
    (assets || []).forEach(function (a) {
      if (!a || !a.name) return;
      var e = { name: String(a.name), path: a.path, type: a.type || kindOf(a.name) };
      var b = baseName(e.name).toLowerCase().trim();
      var f = e.name.toLowerCase().trim();
      if (!ix.base.has(b)) ix.base.set(b, e);
      if (!ix.full.has(f)) ix.full.set(f, e);
      var nb = normalize(b), nf = normalize(f);
      if (nb && !ix.nbase.has(nb)) ix.nbase.set(nb, e);
      if (nf && !ix.nfull.has(nf)) ix.nfull.set(nf, e);
    });
    // Longest first, so that a name inside a longer one is taken only outside it.
    ix.baseKeys = Array.from(ix.base.keys()).filter(function (k) { return k.length >= 2; })
      .sort(function (x, y) { return y.length - x.length; });
    ix.nbaseKeys = Array.from(ix.nbase.keys()).filter(function (k) { return k.length >= 2; })
      .sort(function (x, y) { return y.length - x.length; });
    return ix;
  }

  var EXT_ORDER = EXT.image.concat(EXT.audio, EXT.video);

  // A token (without its "@") to { entry, name, len } or null.
  function resolveToken(ix, raw) {
    var tok = raw.trim();
    var low = tok.toLowerCase();
    if (!low || low.indexOf('image_') === 0) return null;
    var e = ix.full.get(low);
    if (e) return { entry: e, name: tok, len: raw.length };
    e = ix.base.get(low);
    if (e) return { entry: e, name: e.name, len: raw.length };
    for (var i = 0; i < EXT_ORDER.length; i++) {
      var dotExt = '.' + EXT_ORDER[i];
      var at = low.lastIndexOf(dotExt);
      if (at > 0) {
        e = ix.full.get(low.slice(0, at + dotExt.length));
        if (e) return { entry: e, name: tok.slice(0, at + dotExt.length), len: at + dotExt.length };
      }
    }
    for (var n = low.length - 1; n >= 2; n--) {
      e = ix.base.get(low.slice(0, n));
      if (e) return { entry: e, name: e.name, len: n };
    }
    var nt = normalize(tok);
    e = ix.nfull.get(nt) || ix.nbase.get(nt);
    if (e) return { entry: e, name: e.name, len: raw.length };
    for (var m = nt.length - 1; m >= 2; m--) {
      e = ix.nbase.get(nt.slice(0, m));
      if (e) return { entry: e, name: e.name, len: raw.length };
    }
    return null;
  }

  function overlaps(spans, s, e) {
    for (var i = 0; i < spans.length; i++) if (s < spans[i][1] && spans[i][0] < e) return true;
    return false;
  }

  // The prompt against the assets: { images, videos, audios, prompt }.
  function matchPrompt(prompt, assets, index) {
    var out = { images: [], videos: [], audios: [], prompt: String(prompt || '') };
    if (!out.prompt || !assets || !assets.length) return out;
    var ix = index || buildIndex(assets);
    var text = out.prompt;
    var protectedSpans = [];
    var reps = [];
    var seen = {};
    function addPath(e) {
      var list = out[LIST_OF[e.type]];
      if (!list || !e.path || seen[e.path]) return;
      seen[e.path] = true;
      list.push(e.path);
    }

    TOKEN_RE.lastIndex = 0;
    var m;
    while ((m = TOKEN_RE.exec(text))) {
      var start = m.index, raw = m[0].slice(1), end = start + m[0].length;
      var r = null;
      try { r = resolveToken(ix, raw); } catch (err) { r = null; }
      if (!r) {
        protectedSpans.push([start, end]);
        continue;
      }
      var matchedEnd = start + 1 + r.len;
      protectedSpans.push([start, matchedEnd]);
      var trailing = text.slice(matchedEnd, end);
      if (trailing) {
        reps.push({ s: start, e: matchedEnd, t: '@' + r.name + (needsSpace(trailing[0]) ? ' ' : '') });
      } else if (r.name !== raw) {
        reps.push({ s: start, e: end, t: '@' + r.name + (needsSpace(text[end]) ? ' ' : '') });
      }
      addPath(r.entry);
    }

    // The stretches between protected spans.
    protectedSpans.sort(function (a, b) { return a[0] - b[0]; });
    var stretches = [];
    var pos = 0;
    protectedSpans.forEach(function (p) {
      if (p[0] > pos) stretches.push([pos, p[0]]);
      pos = Math.max(pos, p[1]);
    });
    if (pos < text.length) stretches.push([pos, text.length]);

    stretches.forEach(function (st) {
      var s0 = st[0];
      var piece = text.slice(s0, st[1]);
      var lower = piece.toLowerCase();
      var taken = [];
      ix.baseKeys.forEach(function (key) {
        try {
          var from = 0, at;
          while ((at = lower.indexOf(key, from)) >= 0) {
            var e = at + key.length;
            if (!overlaps(taken, at, e)) {
              taken.push([at, e]);
              var entry = ix.base.get(key);
              reps.push({ s: s0 + at, e: s0 + e, t: '@' + entry.name + (needsSpace(text[s0 + e]) ? ' ' : '') });
              addPath(entry);
            }
            from = e;
          }
        } catch (err) { /* this name only */ }
      });
      // Normalised: remember where every kept character came from.
      var norm = '';
      var origin = [];
      for (var i = 0; i < lower.length; i++) {
        var ch = lower[i];
        // Surrogate pairs stay together, so the character class sees whole characters.
        if (ch >= '\ud800' && ch <= '\udbff' && i + 1 < lower.length) {
          norm += ch + lower[i + 1];
          origin.push(i, i + 1);
          i++;
          continue;
        }
        if (normalize(ch)) {
          norm += ch;
          origin.push(i);
        }
      }
      ix.nbaseKeys.forEach(function (key) {
        try {
          var from = 0, at;
          while ((at = norm.indexOf(key, from)) >= 0) {
            from = at + key.length;
            var ps = origin[at], pe = origin[at + key.length - 1] + 1;
            if (overlaps(taken, ps, pe)) continue;
            var span = piece.slice(ps, pe), strong = false;
            for (var j = 0; j < span.length; j++) if (STRONG.indexOf(span[j]) >= 0) { strong = true; break; }
            if (strong) continue;
            taken.push([ps, pe]);
            var entry = ix.nbase.get(key);
            reps.push({ s: s0 + ps, e: s0 + pe, t: '@' + entry.name });
            addPath(entry);
          }
        } catch (err) { /* this name only */ }
      });
    });

    // "@" replacements were pushed first; a stable sort keeps them ahead at equal starts.
    var ordered = reps.map(function (r, i) { r.i = i; return r; })
      .sort(function (a, b) { return a.s - b.s || a.i - b.i; });
    var accepted = [];
    var lastEnd = -1;
    ordered.forEach(function (r) {
      if (r.s < lastEnd) return;
      accepted.push(r);
      lastEnd = Math.max(lastEnd, r.e);
    });
    for (var k = accepted.length - 1; k >= 0; k--) {
      text = text.slice(0, accepted[k].s) + accepted[k].t + text.slice(accepted[k].e);
    }
    out.prompt = text;
    return out;
  }

  // Slot lists after a match: automatic entries of before go, hand-placed ones stay where they are,
  // matched paths fill around them up to the type's cap. Lists and flags are returned anew.
  function fillSlots(draft, autoFlags, matched) {
    var res = { draft: {}, auto: {} };
    Object.keys(CAPS).forEach(function (list) {
      var paths = [], flags = [];
      // The references are a set: a path placed by hand is not matched in again, nor placed twice.
      (draft[list] || []).forEach(function (p, i) {
        if (p && !(autoFlags[list] && autoFlags[list][i]) && paths.indexOf(p) < 0) {
          paths.push(p);
          flags.push(false);
        }
      });
      var cap = CAPS[list];
      var pos = 0;
      var wanted = [];
      (matched[list] || []).forEach(function (p) {
        if (p && wanted.indexOf(p) < 0 && paths.indexOf(p) < 0) wanted.push(p);
      });
      for (var i = 0; i < wanted.length; i++) {
        while (pos < cap && pos < paths.length && !flags[pos]) pos++;
        if (pos >= cap) break;
        paths.splice(pos, 0, wanted[i]);
        flags.splice(pos, 0, true);
        pos++;
      }
      // Hand-placed entries beyond the cap stay; automatic ones never push the list over it.
      res.draft[list] = paths;
      res.auto[list] = flags;
    });
    return res;
  }

  // ---- label lines of imported or parsed shots ----

  var HEADER_RE = /^\s*[\[［【]?\s*出镜[\s\-－_:：]*角色[\s\-－_:：]*物品[\s\-－_:：]*场景\s*[\]］】]?\s*[:：]?\s*$/;
  var BLOCK_END_RE = /^\s*[\[［【]./;
  var LABEL_RE = /^[ \t]*(?:[-*•][ \t]*)?(人物|角色|场景|物品|产品|地点|道具|空間|space|location|prop|character)[ \t]*[：:](.*)$/i;
  var SKIP_KEYS = { '无': 1, none: 1, non: 1, null: 1 };

  function stripExt(s) {
    return String(s).replace(/\.[A-Za-z0-9]{2,5}$/, '');
  }

  function bestImage(pool, key) {
    var best = null, bestTier = 9, bestLen = -1;
    pool.forEach(function (a) {
      var n = normalize(stripExt(a.name));
      if (n.length < 2) return;
      var tier = n === key ? 0 : n.indexOf(key) >= 0 ? 1 : key.indexOf(n) >= 0 ? 2 : 9;
      if (tier === 9) return;
      if (tier < bestTier || (tier === bestTier && n.length > bestLen)) {
        best = a;
        bestTier = tier;
        bestLen = n.length;
      }
    });
    return best;
  }

  // { prompt, images, pairs }: the label lines' names tied to pool images and marked in the prompt.
  function extractLabelRefs(prompt, pool, autoMatch) {
    var text = String(prompt || '');
    var none = { prompt: text, images: [], pairs: [] };
    var images = (pool || []).filter(function (a) { return a && a.name && (a.type || kindOf(a.name)) === 'image'; });
    if (!autoMatch || !images.length || !text.trim()) return none;
    var lines = text.split(/\r?\n/);
    var from = 0, to = lines.length, header = -1;
    for (var i = 0; i < lines.length; i++) {
      if (HEADER_RE.test(lines[i])) { header = i; break; }
    }
    if (header >= 0) {
      from = header;
      for (var j = header + 1; j < lines.length; j++) {
        if (BLOCK_END_RE.test(lines[j])) { to = j; break; }
      }
    }
    var paths = [], pairs = [];
    for (var l = from; l < to; l++) {
      var m = LABEL_RE.exec(lines[l]);
      if (!m || !m[2].trim()) continue;
      m[2].split(/[,，、\s]+/).forEach(function (part) {
        var written = part.replace(/^\s*@/, '').trim();
        if (!written) return;
        var key = normalize(stripExt(written));
        if (key.length < 2 || SKIP_KEYS[key]) return;
        var img = bestImage(images, key);
        if (!img || paths.indexOf(img.path) >= 0) return;
        paths.push(img.path);
        pairs.push({ written: written, name: img.name });
      });
    }
    paths = paths.slice(0, 9);
    pairs = pairs.slice(0, 9);
    if (!pairs.length) return none;
    // Each name's first place is marked, read from the start; where several names begin at one
    // place the longest wins. Replacing one name after another instead would find a short name
    // again inside a longer one already marked ("@陈默工位.png" → "@陈默.png工位.png").
    var longestFirst = pairs.slice().sort(function (a, b) { return b.written.length - a.written.length; });
    var mark = function (s) {
      var out = '', marked = {};
      for (var at = 0; at < s.length;) {
        var hit = null;
        for (var k = 0; k < longestFirst.length && !hit; k++) {
          var p = longestFirst[k];
          if (!marked[p.written] && s.startsWith(p.written, at)) hit = p;
        }
        if (!hit) {
          out += s[at++];
          continue;
        }
        if (out.charAt(out.length - 1) === '@') out = out.slice(0, -1);
        out += '@' + hit.name;
        marked[hit.written] = true;
        at += hit.written.length;
      }
      return out;
    };
    var rewritten;
    if (header >= 0) {
      var block = mark(lines.slice(from, to).join('\n')).split('\n');
      rewritten = lines.slice(0, from).concat(block, lines.slice(to)).join('\n');
    } else {
      rewritten = mark(text);
    }
    return { prompt: rewritten, images: paths, pairs: pairs };
  }

  var api = {
    EXT: EXT,
    CAPS: CAPS,
    kindOf: kindOf,
    normalize: normalize,
    needsSpace: needsSpace,
    baseName: baseName,
    visibleAssets: visibleAssets,
    mentionQuery: mentionQuery,
    mentionEntries: mentionEntries,
    mentionOpens: mentionOpens,
    buildIndex: buildIndex,
    matchPrompt: matchPrompt,
    fillSlots: fillSlots,
    extractLabelRefs: extractLabelRefs
  };
  root.VlAssets = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
