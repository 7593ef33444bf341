// Browser host, assets: files the user picks in this page, kept for the page's life, with their
// records (name, kind, a small thumbnail, the service's asset number) and the settings in local
// storage. A record outlives its file across a reload; picking the file again brings it back.
(function () {
  'use strict';

  // Uploads carry whole videos; at a modest uplink tens of megabytes need minutes, not seconds.
  var UPLOAD_MS = 300000;
  var THUMB_SIDE = 128, THUMB_QUALITY = 0.62, THUMB_SOURCE_MAX = 30 * 1024 * 1024;
  var LOCAL_DIR = '浏览器本地';
  var ACCEPT_MEDIA = 'image/*,video/*,audio/*';

  function part(h) {
    var R = h.R, str = h.str, fail = h.fail;
    var files = Object.create(null);     // page-made path -> File
    var texts = Object.create(null);     // page-made path -> script text
    var previews = Object.create(null);  // page-made path -> object URL
    var assets = h.store.read('assets', []).filter(function (a) { return a && a.path; });
    var settings = Object.assign({ downloadDir: '浏览器下载目录', assetDir: '', autoMatch: true, notify: true }, h.store.read('settings', {}));
    h.assetList = function () { return assets; };
    h.settings = settings;

    function kindOfFile(f) {
      // The asset rules load after the selector; by the time a file is picked they are there.
      var k = window.VlAssets ? window.VlAssets.kindOf(f.name) : '';
      if (k) return k;
      var t = str(f.type);
      if (/^image\//.test(t)) return 'image';
      if (/^video\//.test(t)) return 'video';
      if (/^audio\//.test(t)) return 'audio';
      return '';
    }
    function findAsset(path) {
      for (var i = 0; i < assets.length; i++) if (assets[i].path === path) return assets[i];
      return null;
    }
    function copies() { return assets.map(function (a) { return Object.assign({}, a); }); }
    function thumbnail(file) {
      if (!/^image\//.test(file.type) || file.size > THUMB_SOURCE_MAX) return Promise.resolve('');
      return new Promise(function (resolve) {
        var url = URL.createObjectURL(file);
        var img = new Image();
        img.onload = function () {
          try {
            var scale = Math.min(1, THUMB_SIDE / Math.max(img.naturalWidth, img.naturalHeight, 1));
            var c = document.createElement('canvas');
            c.width = Math.max(1, Math.round(img.naturalWidth * scale));
            c.height = Math.max(1, Math.round(img.naturalHeight * scale));
            c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
            var d = c.toDataURL('image/jpeg', THUMB_QUALITY);
            resolve(d.length < R.THUMB_MAX ? d : '');
          } catch (e) { resolve(''); }
          URL.revokeObjectURL(url);
        };
        img.onerror = function () { URL.revokeObjectURL(url); resolve(''); };
        img.src = url;
      });
    }
    function keptLocally() {
      settings.assetDir = LOCAL_DIR;
      h.saveAssets();
      h.saveSettings();
    }
    function register(list) {
      var added = [];
      var chain = Promise.resolve();
      list.forEach(function (f) {
        var kind = kindOfFile(f);
        if (!kind) return;
        var same = assets.filter(function (a) { return a.name === f.name && a.size === f.size; })[0];
        if (same) {
          // Picked again after a reload, which keeps the record but not the file: the file comes
          // back to it, so references to it work again. One still at hand is the same asset.
          if (files[same.path]) return;
          chain = chain.then(function () {
            files[same.path] = f;
            added.push(same);
          });
          return;
        }
        chain = chain.then(function () {
          var path = 'web/' + R.randomId() + '/' + f.name;
          files[path] = f;
          var entry = { path: path, name: f.name, type: kind, size: f.size, addedAt: Date.now() };
          assets.push(entry);
          added.push(entry);
          if (kind !== 'image') return;
          return thumbnail(f).then(function (d) { if (d) entry.thumb = d; });
        });
      });
      return chain.then(function () {
        if (added.length) keptLocally();
        return added;
      });
    }
    function pickFiles(accept, multiple) {
      return new Promise(function (resolve) {
        var input = document.createElement('input');
        input.type = 'file';
        input.accept = accept;
        input.multiple = !!multiple;
        input.hidden = true;
        var done = false;
        function finish(list) {
          if (done) return;
          done = true;
          window.removeEventListener('focus', onFocus);
          input.remove();
          resolve(list);
        }
        // A cancelled dialog fires no change event; the window getting focus back is the sign.
        function onFocus() { setTimeout(function () { finish([]); }, 800); }
        input.addEventListener('change', function () { finish(Array.prototype.slice.call(input.files || [])); });
        window.addEventListener('focus', onFocus);
        document.body.appendChild(input);
        input.click();
      });
    }
    function readDataURL(file) {
      return new Promise(function (resolve, reject) {
        var fr = new FileReader();
        fr.onload = function () { resolve(String(fr.result)); };
        fr.onerror = function () { reject(fail('读取文件失败')); };
        fr.readAsDataURL(file);
      });
    }
    function sha256(file) {
      var subtle = window.isSecureContext && window.crypto && window.crypto.subtle;
      if (!subtle || typeof file.arrayBuffer !== 'function') return Promise.resolve('');
      return file.arrayBuffer().then(function (buf) { return subtle.digest('SHA-256', buf); }).then(function (d) {
        return Array.prototype.map.call(new Uint8Array(d), function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
      }, function () { return ''; });
    }

    // The service's asset number of a picked file: one it knows by its digest, or a new upload.
    function upload(path) {
      var a = findAsset(path);
      var f = files[path];
      var name = a ? a.name : path.split('/').pop();
      if (!f) {
        if (a && a.assetId) return Promise.resolve(a.assetId);
        return Promise.reject(fail('素材已失效,请重新选择:' + name));
      }
      var hash = a && a.sha256 ? Promise.resolve(a.sha256) : sha256(f).then(function (d) {
        if (d && a) { a.sha256 = d; h.saveAssets(); }
        return d;
      });
      return hash.then(function (d) {
        if (!d) return '';
        return h.request('POST', '/up/check', { sha256: d }).then(function (r) {
          return r && r.exists && r.assetId ? str(r.assetId) : '';
        }, function () { return ''; });
      }).then(function (known) {
        if (known) return known;
        var last = '';
        function attempt(n) {
          var fd = new FormData();
          fd.append('file', f, name);
          return h.request('POST', '/up/', fd, { timeoutMs: UPLOAD_MS }).then(function (r) {
            if (!r || !r.assetId) throw fail('服务器未返回素材编号');
            return str(r.assetId);
          }).catch(function (err) {
            last = R.errorText(err);
            if (n >= 3) throw fail('素材上传失败:' + name + '(' + last + ')');
            return h.after(n * 1000).then(function () { return attempt(n + 1); });
          });
        }
        return attempt(1);
      }).then(function (id) {
        if (a && a.assetId !== id) { a.assetId = id; h.saveAssets(); }
        return id;
      });
    }

    // An image made by the service, kept as a picked one; answers its page-made path.
    function addMadeImage(file) {
      var path = 'web/' + R.randomId() + '/' + file.name;
      files[path] = file;
      var entry = { path: path, name: file.name, type: 'image', size: file.size, addedAt: Date.now() };
      assets.push(entry);
      return thumbnail(file).then(function (th) {
        if (th) entry.thumb = th;
        keptLocally();
        return path;
      });
    }

    function saveAssetImage(path, dataURL) {
      var a = findAsset(path);
      if (!a) return Promise.resolve({ ok: false, path: path, msg: '素材不存在（可能已被移除）' });
      if (a.type !== 'image') return Promise.resolve({ ok: false, path: path, msg: '只有图片支持保存' });
      var c = R.checkImageData(a.name, dataURL);
      if (c.msg) return Promise.resolve({ ok: false, path: path, msg: c.msg });
      var bytes;
      try {
        var bin = atob(c.base64);
        bytes = new Uint8Array(bin.length);
        for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      } catch (e) {
        return Promise.resolve({ ok: false, path: path, msg: '图片数据损坏' });
      }
      if (!bytes.length) return Promise.resolve({ ok: false, path: path, msg: '图片数据为空' });
      var file = new File([bytes], a.name, { type: c.mime });
      files[path] = file;
      a.size = file.size;
      delete a.sha256;
      delete a.assetId;
      if (previews[path]) { URL.revokeObjectURL(previews[path]); delete previews[path]; }
      return thumbnail(file).then(function (th) {
        if (th) a.thumb = th; else delete a.thumb;
        h.saveAssets();
        return { ok: true, path: path, size: file.size, msg: '已保存' };
      });
    }

    h.upload = upload;
    h.addMadeImage = addMadeImage;

    return {
      GetSettings: function () {
        var s = Object.assign({}, settings);
        if (!s.assetDir && assets.length) s.assetDir = LOCAL_DIR;
        return Promise.resolve(s);
      },
      EnsureAssetDir: function () {
        if (!settings.assetDir) { settings.assetDir = LOCAL_DIR; h.saveSettings(); }
        return Promise.resolve(settings.assetDir);
      },
      SetAutoMatch: function (flag) { settings.autoMatch = !!flag; h.saveSettings(); return Promise.resolve(); },
      SetNotify: function (flag) { settings.notify = !!flag; h.saveSettings(); return Promise.resolve(); },
      ListAssets: function () { return Promise.resolve(copies()); },
      ScanAssetDir: function () { return Promise.resolve(copies()); },
      ChooseAssetDirDialog: function () {
        return pickFiles(ACCEPT_MEDIA, false).then(function (list) {
          if (!list.length) return '';
          if (!kindOfFile(list[0])) throw fail('所选文件不是支持的图片/视频/音频');
          return register(list).then(function (added) {
            h.log('已添加素材 ' + added.length + ' 项');
            return LOCAL_DIR;
          });
        });
      },
      OpenAssetFiles: function () {
        return pickFiles(ACCEPT_MEDIA, true).then(register).then(function (added) {
          return added.map(function (a) { return a.path; });
        });
      },
      RemoveAsset: function (path) {
        var a = findAsset(path);
        var busy = h.taskUsing(path);
        if (busy) return Promise.resolve({ ok: false, path: path, msg: '素材正被在途任务 #' + busy.id + ' 使用，暂不能删除' });
        if (!a) return Promise.resolve({ ok: false, path: path, msg: '素材不存在（可能已被移除）' });
        assets = assets.filter(function (x) { return x !== a; });
        delete files[path];
        if (previews[path]) { URL.revokeObjectURL(previews[path]); delete previews[path]; }
        h.saveAssets();
        return Promise.resolve({ ok: true, path: path, msg: '已移除素材 ' + a.name });
      },
      GetAssetPreview: function (path) {
        var a = findAsset(path);
        if (!a || a.type !== 'image') return Promise.resolve('');
        if (files[path]) {
          if (!previews[path]) previews[path] = URL.createObjectURL(files[path]);
          return Promise.resolve(previews[path]);
        }
        return Promise.resolve(a.thumb || '');
      },
      GetAssetImage: function (path) {
        var a = findAsset(path);
        if (!a || a.type !== 'image' || !files[path]) return Promise.resolve('');
        return readDataURL(files[path]);
      },
      GetAssetMediaURL: function (path) {
        var a = findAsset(path);
        if (!a || (a.type !== 'video' && a.type !== 'audio') || !files[path]) return Promise.resolve('');
        return Promise.resolve(URL.createObjectURL(files[path]));
      },
      SaveAssetImage: saveAssetImage,
      OpenStoryboardFile: function () {
        return pickFiles('.txt,text/plain', false).then(function (list) {
          if (!list.length) return '';
          var f = list[0];
          return f.text().then(function (tx) {
            var path = 'web/text/' + R.randomId() + '/' + f.name;
            texts[path] = tx;
            return path;
          });
        });
      },
      ReadTextFile: function (path) {
        if (Object.prototype.hasOwnProperty.call(texts, path)) return Promise.resolve(texts[path]);
        return Promise.reject(fail('文件已失效,请重新选择'));
      }
    };
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).assets = part;
})();
