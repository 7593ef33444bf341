// What the pages and the program say to each other, in one place: every method with its
// arguments and answer, the hosts and windows that offer it; every event with its payload and
// channel; every capability flag; and each intended difference between the hosts with its reason.
// The program's tests compare the methods with what it registers, the page tests compare the
// hosts, the views and the end-to-end stand-in server with it.
//
// The record between the two markers is strict JSON: the program's tests read it as such.
(function (root) {
  'use strict';

  var contract = /* contract:begin */ {
    "methods": {
      "Quit": { "args": [], "result": "null", "early": true, "web": true },
      "GetAppVersion": { "args": [], "result": "string", "early": true,
        "web": "no program runs in a browser, so there is no program version to show" },
      "GetModels": { "args": [], "result": "[{id, name, ...}]", "web": true },
      "GetUIConfig": { "args": [], "result": "{...}",
        "web": "read by no page today; the browser host has nothing to answer it with" },
      "AuthState": { "args": [], "result": "{authed, account, balance, me}", "web": true },
      "Login": { "args": ["account: string", "password: string"], "result": "{ok, msg, account, balance}", "web": true },
      "TryAutoLogin": { "args": [], "result": "{ok, msg, account, balance}", "web": true },
      "Register": { "args": ["account: string", "password: string", "card: string"], "result": "{ok, msg, account, balance}", "web": true },
      "Topup": { "args": ["code: string"], "result": "{ok, msg, account, balance}", "web": true },
      "Logout": { "args": [], "result": "null", "web": true },
      "GetTasks": { "args": [], "result": "[task]", "web": true },
      "GetTaskChanges": { "args": ["since: number (the version the page holds; 0 for none)"], "result": "{version, tasks: [task], removed: [id], order?: [id]} or {version, whole: true, tasks: [task]}", "web": true },
      "CreateTask": { "args": ["request: {prompt, images, videos, audios, model, aspectRatio, resolution, duration, ...}"], "result": "number (the task's id)", "web": true },
      "UpdateTask": { "args": ["id: number", "request: {...as CreateTask}"], "result": "null", "web": true },
      "UpdateTaskPrompt": { "args": ["id: number", "prompt: string"], "result": "null", "web": true },
      "DuplicateTask": { "args": ["id: number"], "result": "number (the copy's id)", "web": true },
      "DeleteTask": { "args": ["id: number"], "result": "null", "web": true },
      "ClearTasks": { "args": [], "result": "null", "web": true },
      "ClearDoneTasks": { "args": [], "result": "null", "web": true },
      "SubmitTask": { "args": ["id: number"], "result": "null", "web": true },
      "DownloadVideo": { "args": ["id: number"], "result": "null", "web": true },
      "Billing": { "args": ["limit: number", "before: number"], "result": "{balance, items, nextBefore}", "web": true },
      "ListAPITokens": { "args": [], "result": "[{id, name, key, remain_quota, unlimited_quota}]", "web": true },
      "CreateAPIToken": { "args": ["name: string"], "result": "{id, name, key, remain_quota, unlimited_quota}; a browser rejects a token made whose key it could not show with an error marked created", "web": true },
      "RevealAPIToken": { "args": ["id: number"], "result": "string (the plain key)", "web": true },
      "DeleteAPIToken": { "args": ["id: number"], "result": "null", "web": true },
      "GetAPIBaseURL": { "args": [], "result": "string (the service's origin)", "early": true,
        "web": "pages in a browser are served by the service: its origin is their own" },
      "StoryboardParse": { "args": ["script: string", "durationMode: string", "quality: string"], "result": "string (the storyboard's text)", "later": true,
        "web": "views call the hosts' parseStoryboard; the browser host's reaches the service itself" },
      "GenerateImage": { "args": ["request: {prompt, dir, name, resolution}"], "result": "{path, url}", "later": true,
        "web": "views call the hosts' generateImage; the browser host's reaches the service itself" },
      "UIBootStatus": { "args": [], "result": "{phase, version, embedded, done, received, total, error}",
        "web": "UI versions are the program's: in a browser the service serves its current pages" },
      "UIBootRetry": { "args": [], "result": "boolean",
        "web": "as UIBootStatus" },
      "UIRollback": { "args": ["reason: string"], "result": "boolean", "web": true },
      "GetSettings": { "args": [], "result": "{downloadDir, assetDir, autoMatch, notify, readOnly}", "web": true },
      "SetNotify": { "args": ["on: boolean"], "result": "null", "web": true },
      "EnsureAssetDir": { "args": [], "result": "string (the folder)", "web": true },
      "ChooseAssetDir": { "args": ["path: string"], "result": "null",
        "web": "a browser has no folders on disk; its library is the files picked in the page" },
      "ChooseAssetDirDialog": { "args": [], "result": "string (the folder, empty when cancelled)", "web": true },
      "SetDownloadDir": { "args": ["path: string"], "result": "null",
        "web": "a browser saves videos through its own downloads" },
      "SetAutoMatch": { "args": ["on: boolean"], "result": "null", "web": true },
      "OpenAssetFiles": { "args": [], "result": "[string (path)]", "web": true },
      "OpenFolder": { "args": ["folder: string"], "result": "null", "web": true },
      "RevealFile": { "args": ["path: string"], "result": "null",
        "web": "a browser's downloads go to its own folder, out of the page's reach" },
      "ListAssets": { "args": [], "result": "[{path, name, type, mtime}]", "web": true },
      "ScanAssetDir": { "args": ["folder: string"], "result": "[{path, name, type, mtime}]", "web": true },
      "GetAssetPreview": { "args": ["path: string"], "result": "string (an address of the picture)", "web": true },
      "ResolveMediaPath": { "args": ["path: string"], "result": "{path, ok}",
        "web": "media in a browser are files picked in the page, reached through object addresses" },
      "GetAssetMediaURL": { "args": ["path: string"], "result": "string (an address to play)", "web": true },
      "ListResults": { "args": [], "result": "[{id, path, exists, size, modifiedMs, poster, durationMs}]",
        "web": "a browser's downloads go to its own folder, out of the page's reach" },
      "MakeResultPoster": { "args": ["path: string"], "result": "{poster, durationMs}",
        "web": "as ListResults" },
      "OpenEditorWindow": { "args": ["path: string"], "result": "{ok, msg, path}",
        "web": "in a browser the image editor opens inside the page" },
      "RemoveAsset": { "args": ["path: string"], "result": "{ok, path, msg}", "web": true },
      "OpenStoryboardFile": { "args": [], "result": "string (path, empty when cancelled)", "web": true },
      "ReadTextFile": { "args": ["path: string"], "result": "string", "web": true },
      "GetAssetImage": { "args": ["path: string"], "result": "string (a data: address)", "early": true, "web": true },
      "SetEditorPath": { "args": ["path: string"], "result": "null", "early": true,
        "web": "the editor window's own; a browser has no editor window" },
      "EditorAssetInfo": { "args": [], "result": "{path, name, mime, writable, reason}", "early": true,
        "web": "as SetEditorPath" },
      "SaveAssetImage": { "args": ["path: string", "dataURL: string"], "result": "{ok, path, msg}", "early": true, "web": true }
    },
    "helpers": {
      "parseStoryboard": { "args": ["{script, durationMode, quality}"], "result": "string (the storyboard's text)" },
      "generateImage": { "args": ["{prompt, dir, name, resolution}"], "result": "{path, url}" }
    },
    "events": {
      "app:log": { "channel": "program", "fields": ["text"] },
      "task:progress": { "channel": "program",
        "fields": ["id", "status", "progress", "videoUrl", "downloaded", "downloadTotal", "downloadSpeed"],
        "webFields": ["id", "status", "progress"],
        "web": "a browser writes no file, so it has no download figures; the video's address comes with the task list" },
      "tasks:changed": { "channel": "program", "fields": ["version"],
        "webFields": [], "web": "the browser host answers GetTaskChanges with the whole list" },
      "auth:changed": { "channel": "program", "fields": [] },
      "models:changed": { "channel": "program", "fields": [],
        "web": "the browser host reads the models when asked; nothing refreshes them behind the page" },
      "bridge:reply": { "channel": "bridge", "fields": ["ticket"],
        "web": "the bridge runtime's own, for calls answered later; no view listens to it" },
      "auth:updated": { "channel": "page", "fields": ["authed", "account", "balance"] },
      "auth:refresh": { "channel": "page", "fields": [] },
      "auth:login": { "channel": "page", "fields": [] },
      "app:view": { "channel": "page", "fields": ["view"] }
    },
    "caps": {
      "kind": "'desktop' or 'web' (or 'none' without a host): for logs and tests, never for a view's choice",
      "nativeDialog": "files and folders are chosen in the system's dialogs",
      "localFs": "assets are files on disk, reachable by path",
      "diskDownload": "finished videos are saved to a folder on disk",
      "credentialStore": "the sign-in is remembered by the program",
      "quit": "the page can end the program",
      "events": "how events arrive: 'bridge-sse' or 'poll'",
      "servedByService": "the pages come from the service itself: its origin is theirs, its landing page is home, its token panel answers them, it offers the program for download (false: the program serves them)",
      "uiPacks": "the program serves published page versions: the boot screen and rollback apply",
      "editorWindow": "the image editor opens in a window of its own (the program's window, not serve mode)",
      "programNotices": "the program itself tells of finished tasks, so the page does not",
      "revealFile": "a downloaded file can be shown in the system's file manager (the program's window, not serve mode)"
    }
  } /* contract:end */;

  // Methods a host offers: every method for the desktop host, those marked so for the browser.
  function offeredBy(host) {
    var out = [];
    for (var name in contract.methods) {
      if (host === 'desktop' || contract.methods[name].web === true) out.push(name);
    }
    return out;
  }

  var api = { contract: contract, offeredBy: offeredBy };
  root.VlContract = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
