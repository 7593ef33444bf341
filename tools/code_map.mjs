#!/usr/bin/env node
// Keeps docs/code_map.md true: every file under src/, devservice/ and frontend/dist/ (the vendored
// player aside) has its line there, and every line names a file that exists. A line names its
// file first, in backticks; "{h,cpp}" stands for a header and its source.
//
//   node tools/code_map.mjs --check   fail naming the files without a line and the lines without a file
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const ROOTS = ['src', 'devservice', join('frontend', 'dist')];
const SKIP = new Set([join('frontend', 'dist', 'vendor')]);

function walk(dir, out) {
  for (const e of readdirSync(join(repo, dir), { withFileTypes: true })) {
    const rel = join(dir, e.name);
    if (SKIP.has(rel)) continue;
    if (e.isDirectory()) walk(rel, out);
    else out.push(rel.split(sep).join('/'));
  }
  return out;
}

function mapped() {
  const names = new Set();
  for (const line of readFileSync(join(repo, 'docs', 'code_map.md'), 'utf8').split('\n')) {
    const m = /^- `([^`]+)`/.exec(line);
    if (!m) continue;
    const brace = /^(.*)\{([^}]+)\}$/.exec(m[1]);
    if (brace) for (const ext of brace[2].split(',')) names.add(brace[1] + ext);
    else names.add(m[1]);
  }
  return names;
}

const files = new Set(ROOTS.flatMap((r) => walk(r, [])));
const map = mapped();
const missing = [...files].filter((f) => !map.has(f)).sort();
const gone = [...map].filter((f) => !files.has(f)).sort();
for (const f of missing) console.error(`${f}: no line in docs/code_map.md`);
for (const f of gone) console.error(`docs/code_map.md names ${f}, which does not exist`);
if (missing.length || gone.length) process.exit(1);
console.log(`code map: ${files.size} files, each with its line`);
