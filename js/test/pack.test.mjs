// The package as a user gets it: npm pack, then npm install of the tarball
// into a new project, offline and with no compiler on PATH, and both of its
// entry points used there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { packageDir } from './support.mjs';

const requireResolve = createRequire(import.meta.url).resolve;

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir, cmd);
    if (fs.existsSync(p)) return p;
  }
  throw new Error(`${cmd} not found on PATH`);
}

test('npm pack, then install the tarball offline into a scratch project and use it', (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'icv-pack-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  // A PATH of node and npm alone: installing must run no compiler or
  // build tool.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(fs.realpathSync(which('npm')), path.join(bin, 'npm'));
  const env = { HOME: tmp, PATH: bin, npm_config_cache: path.join(tmp, 'cache'), npm_config_update_notifier: 'false' };
  const npm = (args, cwd) => execFileSync(path.join(bin, 'npm'), args, { cwd, env, encoding: 'utf8' });

  const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', tmp, packageDir()], tmp));
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files, ['README.md', 'browser.mjs', 'icv-scalar.wasm', 'icv.wasm', 'index.cjs', 'index.d.ts', 'index.mjs', 'lib/core.cjs', 'package.json']);
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir(), 'package.json'), 'utf8'));
  assert.equal(manifest.scripts, undefined, 'nothing runs at install');
  assert.equal(manifest.dependencies, undefined);

  const project = path.join(tmp, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'scratch', version: '1.0.0', private: true }));
  npm(['install', '--offline', '--no-audit', '--no-fund', path.join(tmp, packed.filename)], project);
  const installed = path.join(project, 'node_modules', 'iso-2022-kr-icv');
  assert.ok(fs.existsSync(path.join(installed, 'icv.wasm')));

  const cjs = `const icv = require('iso-2022-kr-icv');
const text = icv.decode(Buffer.from('1b2429430e302147510f206f6b', 'hex'));
const back = Buffer.from(icv.encode(text)).toString('hex');
let err = null;
try { icv.decode(Buffer.from('61800a', 'hex'), { fatal: true }); } catch (e) { err = e.offset; }
console.log(JSON.stringify({ text, back, err, tier: icv.kernelTier() }));`;
  fs.writeFileSync(path.join(project, 'use.cjs'), cjs);
  const esm = `import { decode, Decoder } from 'iso-2022-kr-icv';
const d = new Decoder();
const text = d.decode(Uint8Array.of(0x1b, 0x24, 0x29, 0x43, 0x0e, 0x30), { stream: true }) + d.decode(Uint8Array.of(0x21, 0x0f));
console.log(JSON.stringify({ text, replaced: decode(Uint8Array.of(0x41, 0xff, 0x42)) }));`;
  fs.writeFileSync(path.join(project, 'use.mjs'), esm);
  const run = (file) => JSON.parse(execFileSync(process.execPath, [file], { cwd: project, env, encoding: 'utf8' }));
  // The environment holds no ICV_KERNELS: the installed package runs the
  // SIMD128 module.
  assert.deepEqual(run('use.cjs'), { text: '\uac00\ud55c ok', back: '1b2429430e302147510f206f6b', err: 1, tier: 'ssse3' });
  assert.deepEqual(run('use.mjs'), { text: '\uac00', replaced: 'A\ufffdB' });

  // The declarations, as TypeScript finds them through the package's
  // exports from a CommonJS and an ES module; wrong uses must not compile.
  const usage = `import { decode, encode, Decoder, Encoder, register, createDecodeStream, labels, ready, kernelTier, type DecodeError } from 'iso-2022-kr-icv';
import iconv from 'iconv-lite';
const text: string = decode(new Uint8Array([0x41]), { fatal: true }) + decode(new ArrayBuffer(1));
const bytes: Uint8Array = encode(text);
const d = new Decoder('csISO2022KR', { fatal: false });
const e = new Encoder();
const piece: string = d.decode(bytes, { stream: true }) + d.decode();
const out: Uint8Array = e.encode(piece, { stream: true });
const stream = createDecodeStream({ fatal: true, highWaterMark: 1024 });
stream.write(out);
register(iconv).decode(Buffer.from(out), 'iso-2022-kr');
const names: readonly string[] = labels;
void ready.then(() => undefined);
try { decode(bytes, { fatal: true }); } catch (err) { console.log((err as DecodeError).offset + 1); }
// @ts-expect-error decode takes bytes, not a string
decode('text');
// @ts-expect-error encode takes a string
encode(bytes);
// @ts-expect-error no such option
new Decoder({ strict: true });
console.log(names.length, d.encoding === 'iso-2022-kr');
const tier: 'scalar' | 'sse2' | 'ssse3' = kernelTier();
// @ts-expect-error no such tier in WebAssembly
const wide: 'avx2' = kernelTier();
console.log(tier, wide);
`;
  fs.writeFileSync(path.join(project, 'use-types.ts'), usage);
  fs.writeFileSync(path.join(project, 'use-types-esm.mts'), usage);
  fs.symlinkSync(path.dirname(requireResolve('iconv-lite/package.json')), path.join(project, 'node_modules', 'iconv-lite'));
  fs.writeFileSync(
    path.join(project, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        module: 'node16',
        moduleResolution: 'node16',
        target: 'es2022',
        esModuleInterop: true,
        types: ['node'],
        typeRoots: [path.join(path.dirname(requireResolve('@types/node/package.json')), '..')],
      },
      files: ['use-types.ts', 'use-types-esm.mts'],
    }),
  );
  try {
    execFileSync(process.execPath, [requireResolve('typescript/bin/tsc'), '-p', project], { cwd: project, env, encoding: 'utf8' });
  } catch (err) {
    throw new Error(`tsc found errors:\n${err.stdout}${err.stderr}`);
  }
});
