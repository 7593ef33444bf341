// Browser host, the service's makers: the language model that turns a script into a storyboard
// (streamed), and the image model whose pictures join the assets.
(function () {
  'use strict';

  // The storyboard model may think for a while before its first token: it is cut after 90 s of
  // silence, not after a total. A generated image is a few megabytes from a CDN; 60 s in total
  // is ample.
  var STREAM_STALL_MS = 90000;
  var IMAGE_FETCH_MS = 60000;

  function part(h) {
    var R = h.R, str = h.str, fail = h.fail;

    function parseStoryboard(opts) {
      var o = opts || {};
      var mode = o.durationMode || 'smart';
      var body = {
        model: R.storyboardModel(o.quality, mode),
        messages: [{ role: 'user', content: str(o.script) }],
        stream: true,
        stream_options: { include_usage: true },
        response_format: { type: 'json_object' },
        duration_mode: mode,
        metadata: { duration_mode: mode }
      };
      var ctl = new AbortController();
      var first = setTimeout(function () { ctl.stalled = true; ctl.abort(); }, STREAM_STALL_MS);
      return fetch('/v1/chat/completions', {
        method: 'POST', credentials: 'same-origin', cache: 'no-store', signal: ctl.signal,
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body)
      }).then(function (res) {
        clearTimeout(first);
        if (res.status === 401) h.authChanged();
        if (!res.ok) {
          return res.text().then(function (tx) {
            throw fail('解析服务返回 HTTP ' + res.status + (tx ? '：' + Array.from(tx).slice(0, 200).join('') : ''), res.status);
          });
        }
        var reader = R.createSseReader();
        var decoder = new TextDecoder();
        var out = '';
        function take(datas) {
          datas.forEach(function (d) {
            var ev = R.storyboardEvent(d);
            if (!ev) return;
            if (ev.error) throw fail(ev.error);
            out += ev.content;
          });
        }
        return h.readStream(res, ctl, STREAM_STALL_MS, function (chunk) {
          take(reader.push(decoder.decode(chunk, { stream: true })));
        }).then(function () {
          take(reader.push(decoder.decode()));
          take(reader.end());
          if (!out) throw fail('解析服务未返回内容');
          try { return JSON.parse(out); } catch (e) {
            throw fail('解析结果不是 JSON：' + Array.from(out).slice(0, 120).join(''));
          }
        });
      }, function (err) {
        clearTimeout(first);
        throw ctl.stalled ? fail('解析服务超过 ' + STREAM_STALL_MS / 1000 + ' 秒没有响应，已中断', 0) : fail('网络异常，请检查网络后重试', 0);
      });
    }

    function generateImage(opts) {
      var o = opts || {};
      return h.getModels().then(function (m) {
        var image = (m && m.image) || {};
        var list = Array.isArray(image.options) ? image.options : [];
        var opt = null;
        for (var i = 0; i < list.length; i++) if (list[i] && list[i].key === o.resolution) opt = list[i];
        opt = opt || list[0] || {};
        var body = { model: opt.model || 'gpt-image-2.6-sunburst', prompt: str(o.prompt), n: 1, size: image.size || '1024x1024' };
        return h.request('POST', '/v1/images/generations', body).catch(function (err) {
          if (err && err.status > 0 && err.status !== 401 && err.message === 'HTTP ' + err.status) throw fail('生图服务返回 HTTP ' + err.status, err.status);
          throw err;
        });
      }).then(function (d) {
        var url = d && d.data && d.data[0] && d.data[0].url;
        if (!url) throw fail('生图服务没有返回图片地址');
        var ctl = new AbortController();
        var kill = setTimeout(function () { ctl.abort(); }, IMAGE_FETCH_MS);
        return fetch(url, { credentials: 'omit', signal: ctl.signal }).then(function (res) {
          if (!res.ok) throw fail('下载生成的图片失败（' + res.status + '）');
          return res.blob();
        }).then(function (blob) {
          clearTimeout(kill);
          return { blob: blob, url: url };
        }, function (err) {
          clearTimeout(kill);
          throw err && /下载生成的图片失败/.test(err.message) ? err : fail('下载生成的图片失败（' + (ctl.signal.aborted ? '超时' : '网络异常') + '）');
        });
      }).then(function (r) {
        var name = R.imageName(o.name);
        var file = new File([r.blob], name, { type: r.blob.type || 'image/png' });
        return h.addMadeImage(file).then(function (path) { return { path: path, url: r.url }; });
      });
    }

    return { parseStoryboard: parseStoryboard, generateImage: generateImage };
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).makers = part;
})();
