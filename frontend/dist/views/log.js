// The log panel. Every line enters as text: log lines carry service messages and file names.
(function () {
  'use strict';

  var MAX_LINES = 500;
  var T = window.VlTasks;

  function logLine(text) {
    var list = document.getElementById('logList');
    if (!list) return;
    var line = document.createElement('div');
    line.className = 'log-line ' + T.logLineClass(text);
    var time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = T.clockText(new Date()) + ' ';
    line.appendChild(time);
    line.appendChild(document.createTextNode(String(text)));
    list.appendChild(line);
    while (list.childNodes.length > MAX_LINES) list.removeChild(list.firstChild);
    list.scrollTop = list.scrollHeight;
  }

  window.logLine = logLine;
})();
