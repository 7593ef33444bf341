// What the "成片" gallery shows: every downloaded video, newest first (task numbers grow with
// time), narrowed by words of the prompt and by model; and the task a card's "再来一条" makes.
(function (root) {
  'use strict';

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function list(v) { return Array.isArray(v) ? v.map(str).filter(Boolean) : []; }

  // The downloaded tasks matching `filter` ({text, model}); every word of the text must appear in
  // the prompt, in any case, in any order.
  function results(tasks, filter, downloaded) {
    var f = filter || {};
    var words = str(f.text).toLowerCase().split(/\s+/).filter(Boolean);
    var model = str(f.model);
    return (Array.isArray(tasks) ? tasks : []).filter(function (t) {
      if (!t || t.status !== downloaded || !str(t.video_path)) return false;
      if (model && t.model !== model) return false;
      var prompt = str(t.prompt).toLowerCase();
      return words.every(function (w) { return prompt.indexOf(w) >= 0; });
    }).sort(function (a, b) { return Number(b.id) - Number(a.id); });
  }

  // The models the downloaded tasks used, for the filter, in first-seen order.
  function modelsOf(tasks, downloaded) {
    var seen = [];
    (Array.isArray(tasks) ? tasks : []).forEach(function (t) {
      if (t && t.status === downloaded && t.model && seen.indexOf(t.model) < 0) seen.push(t.model);
    });
    return seen;
  }

  // A new draft with the same prompt, references and options.
  function againRequest(task) {
    var t = task || {};
    return {
      prompt: str(t.prompt),
      images: list(t.images),
      videos: list(t.videos),
      audios: list(t.audios),
      model: str(t.model),
      aspectRatio: str(t.aspect_ratio),
      resolution: str(t.resolution),
      duration: str(t.duration)
    };
  }

  // The card a key press moves to in a grid of `count` cards laid out `columns` wide, from `at`.
  function moveFocus(at, key, count, columns) {
    var cols = Math.max(1, columns | 0);
    var next = at;
    if (key === 'ArrowRight') next = at + 1;
    else if (key === 'ArrowLeft') next = at - 1;
    else if (key === 'ArrowDown') next = at + cols;
    else if (key === 'ArrowUp') next = at - cols;
    else if (key === 'Home') next = 0;
    else if (key === 'End') next = count - 1;
    else return -1;
    return Math.max(0, Math.min(count - 1, next));
  }

  var api = { results: results, modelsOf: modelsOf, againRequest: againRequest, moveFocus: moveFocus };
  root.VlGallery = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
