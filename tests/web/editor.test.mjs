import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const read = (rel) => readFileSync(new URL(`../../frontend/dist/${rel}`, import.meta.url), 'utf8');
const window = { location: { href: 'http://127.0.0.1:5000/studio' } };
// The host selector first: it gives the views their shared helpers.
const context = vm.createContext({ window, URL, JSON, Promise, String, Number, console: { error() {} } });
vm.runInContext(read('host-selector.js'), context);
vm.runInContext(read('views/image_editor.js'), context);
const E = window.VlImageEditor;

test('editor formats: what can be written back, and why not', () => {
  const cases = [
    ['a.PNG', 'image/png', true], ['b.jpeg', 'image/jpeg', true], ['c.jpg', 'image/jpeg', true],
    ['d.webp', 'image/webp', true], ['e.gif', 'image/png', false], ['f.bmp', 'image/png', false],
  ];
  for (const [name, mime, writable] of cases) {
    const f = E.formatOf(name);
    assert.deepEqual([f.mime, f.writable], [mime, writable], name);
    assert.equal(f.reason, writable ? '' : '该格式不支持回存，请先在编辑器里导出为 PNG/JPG');
  }
});

test('an editor address without a real origin gives none: messages are never aimed at any page', () => {
  assert.equal(E.originOf('https://svc.example:8443/minipaint/embed.html?lang=zh'), 'https://svc.example:8443');
  assert.equal(E.originOf('/minipaint/embed.html'), 'http://127.0.0.1:5000');
  for (const bad of ['data:text/html,x', 'about:blank', 'http://[bad']) assert.equal(E.originOf(bad), '', bad);
});

test('error texts', () => {
  assert.deepEqual([undefined, null, '', 'x', new Error('坏了'), { code: 1 }].map(E.errorText),
    ['未知错误', '未知错误', '未知错误', 'x', '坏了', '{"code":1}']);
});
