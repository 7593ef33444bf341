#!/usr/bin/env node
// The built-in pages carry a manifest in the UI pack format: every file of frontend/dist (but the
// manifest itself) with its SHA-256 digest, under the embedded version, which is read from the
// one place the program defines it (kEmbeddedUIVersion in src/app/ui_packs.h).
//
//   node tools/ui_manifest.mjs          rewrite frontend/dist/manifest.json
//   node tools/ui_manifest.mjs --check  fail when the committed manifest differs from a fresh one
//
// The check regenerates and compares, so after any change to the pages the first command is the
// whole fix.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(repo, 'frontend', 'dist');
const target = join(dist, 'manifest.json');

function embeddedVersion() {
  const header = readFileSync(join(repo, 'src', 'app', 'ui_packs.h'), 'utf8');
  const m = /kEmbeddedUIVersion\s*=\s*"([^"]+)"/.exec(header);
  if (!m) throw new Error('kEmbeddedUIVersion not found in src/app/ui_packs.h');
  return m[1];
}

function walk(dir, out) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (e.isFile()) out.push(p);
  }
  return out;
}

function manifestText() {
  const files = {};
  const paths = walk(dist, [])
    .map((p) => relative(dist, p).split(sep).join('/'))
    .filter((rel) => rel !== 'manifest.json')
    .sort();
  for (const rel of paths) {
    files[rel] = createHash('sha256').update(readFileSync(join(dist, rel))).digest('hex');
  }
  return JSON.stringify({ version: embeddedVersion(), files }, null, 2) + '\n';
}

const fresh = manifestText();
if (process.argv.includes('--check')) {
  let committed = '';
  try {
    committed = readFileSync(target, 'utf8');
  } catch {
    // missing counts as stale
  }
  if (committed !== fresh) {
    console.error('frontend/dist/manifest.json is stale; refresh it with: node tools/ui_manifest.mjs');
    process.exit(1);
  }
} else {
  writeFileSync(target, fresh);
}
