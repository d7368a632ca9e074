// What the package's tests share: the package under test, the C modules
// through icvjs_oracle, and inputs made from a seeded generator.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

export function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run these tests through ctest (build/js/test)`);
  return v;
}

export const packageDir = () => need('ICV_JS_PACKAGE');
export function loadPackage() {
  return createRequire(import.meta.url)(packageDir());
}

// Resolves a test dependency from js/test/node_modules, saying how to get
// it when it is missing.
const requireHere = createRequire(import.meta.url);
export function dependency(name, from) {
  try {
    const req = from ? createRequire(requireHere.resolve(from)) : requireHere;
    return req(name);
  } catch (err) {
    if (err.code === 'MODULE_NOT_FOUND')
      throw new Error(`${name} is missing: tools/install-deps.sh test installs the test dependencies (npm ci in js/test)`);
    throw err;
  }
}

export const MODULES = {
  decode: 'iso2022kr_ucs2le.so',
  encode: 'ucs2le_iso2022kr.so',
};
export const MODE = { fatal: 0, replace: 1, drop: 2 };

// Runs cases ([mode, bytes]) through one module in one process; returns
// [{stopped, output}] (stopped: offset of bad input, or -1).
export function oracle(module, cases) {
  const parts = [];
  for (const [mode, bytes] of cases) {
    const head = Buffer.alloc(5);
    head[0] = mode;
    head.writeUInt32LE(bytes.length, 1);
    parts.push(head, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  const r = spawnSync(need('ICV_JS_ORACLE'), [path.join(need('ICV_MODULE_DIR'), module)], {
    input: Buffer.concat(parts),
    maxBuffer: 1 << 30,
  });
  if (r.status !== 0) throw new Error(`icvjs_oracle failed (${r.status}): ${r.stderr}`);
  const out = [];
  let at = 0;
  while (at < r.stdout.length) {
    const stopped = r.stdout.readInt32LE(at);
    const len = r.stdout.readUInt32LE(at + 4);
    out.push({ stopped, output: r.stdout.subarray(at + 8, at + 8 + len) });
    at += 8 + len;
  }
  if (out.length !== cases.length) throw new Error('icvjs_oracle answered fewer cases than asked');
  return out;
}

// A small seeded generator (mulberry32), so that a failure can be replayed
// with the seed it prints.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (n) => Math.floor(next() * n);
  next.pick = (xs) => xs[next.int(xs.length)];
  return next;
}

export const seed = () => Number(process.env.ICV_JS_SEED || 20250105);

const DESIGNATOR = [0x1b, 0x24, 0x29, 0x43];
// ISO-2022-KR-like bytes: text, designators, shifts, valid and invalid
// pairs, stray and cut sequences, arbitrary bytes.
export function randomKr(r, maxTokens) {
  const out = [];
  const n = r.int(maxTokens + 1);
  for (let i = 0; i < n; i++) {
    const k = r();
    if (k < 0.2) out.push(0x20 + r.int(0x5f));
    else if (k < 0.27) out.push(...DESIGNATOR);
    else if (k < 0.37) out.push(0x0e);
    else if (k < 0.45) out.push(0x0f);
    else if (k < 0.65) out.push(0x30 + r.int(0x19), 0x21 + r.int(0x5e)); // Hangul rows
    else if (k < 0.72) out.push(0x21 + r.int(0x5e), 0x21 + r.int(0x5e)); // any GL pair
    else if (k < 0.76) out.push(r.pick([0x0a, 0x0d]));
    else if (k < 0.8) out.push(...DESIGNATOR.slice(0, r.int(4)));
    else if (k < 0.84) out.push(0x1b, 0x20 + r.int(0x60));
    else out.push(r.int(256));
  }
  return Uint8Array.from(out);
}

// Strings with every kind of unit the encoder meets.
export function randomText(r, maxUnits) {
  let s = '';
  const n = r.int(maxUnits + 1);
  for (let i = 0; i < n; i++) {
    const k = r();
    if (k < 0.3) s += String.fromCharCode(0x20 + r.int(0x5f));
    else if (k < 0.6) s += String.fromCharCode(0xac00 + r.int(11172)); // Hangul, KS X 1001 has some
    else if (k < 0.68) s += String.fromCharCode(0x4e00 + r.int(0x5000)); // Hanja
    else if (k < 0.72) s += r.pick(['\n', '\r\n', '\t', '\x0e', '\x0f', '\x1b']);
    else if (k < 0.76) s += String.fromCharCode(0xd800 + r.int(0x800)); // lone surrogate
    else if (k < 0.79) s += String.fromCodePoint(0x10000 + r.int(0x10000));
    else if (k < 0.82) s += r.pick(['\ufffd', '?', '\ufeff', '\uffff', '\u00a0', '\u3000', '\0']);
    else s += String.fromCharCode(r.int(0x10000));
  }
  return s;
}

export const utf16le = (s) => {
  const b = Buffer.from(s, 'utf16le');
  return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
};
export const textOf = (bytes) => Buffer.from(bytes).toString('utf16le');
export const hex = (bytes) => {
  const h = Buffer.from(bytes.subarray(0, 256)).toString('hex');
  return bytes.length > 256 ? `${h}... (${bytes.length} bytes)` : h;
};
