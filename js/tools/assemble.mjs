#!/usr/bin/env node
// Lays out the npm package in a folder of the build tree: the sources of
// js/package/, the browser module (the shared core wrapped as an ES
// module), package.json with the project's version, icv.wasm (SIMD128)
// and icv-scalar.wasm.
//
// Usage: node js/tools/assemble.mjs SRC_DIR WASM SCALAR_WASM VERSION OUT_DIR
import fs from 'node:fs';
import path from 'node:path';

const [src, wasm, scalarWasm, version, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: assemble.mjs SRC_DIR WASM SCALAR_WASM VERSION OUT_DIR');
  process.exit(2);
}
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'lib'), { recursive: true });
for (const f of ['index.cjs', 'index.mjs', 'index.d.ts', 'README.md', 'lib/core.cjs'])
  fs.copyFileSync(path.join(src, f), path.join(out, f));
fs.copyFileSync(wasm, path.join(out, 'icv.wasm'));
fs.copyFileSync(scalarWasm, path.join(out, 'icv-scalar.wasm'));

const core = fs.readFileSync(path.join(src, 'lib/core.cjs'), 'utf8').replace(/^'use strict';\n/, '');
const browser = fs
  .readFileSync(path.join(src, 'browser.in.mjs'), 'utf8')
  .replace('// @CORE@\n', () => `const module = { exports: {} };\n((module) => {\n${core}\n})(module);\n`);
fs.writeFileSync(path.join(out, 'browser.mjs'), browser);

const pkg = fs.readFileSync(path.join(src, 'package.in.json'), 'utf8').replace('@VERSION@', version);
JSON.parse(pkg); // a broken template fails the build, not the user
fs.writeFileSync(path.join(out, 'package.json'), pkg);
