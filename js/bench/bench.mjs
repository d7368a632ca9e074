#!/usr/bin/env node
// Decoding and encoding speed of the package in Node on mail text, beside
// Python's iso2022_kr codec and the platform's iconv(3) on the same bytes,
// and beside Node's own UTF-16 steps (a string from UTF-16 bytes and
// back), which bound what any decoder that returns a string can do.
//
// Usage: node js/bench/bench.mjs PACKAGE_DIR [MEGABYTES] [REPETITIONS]
// (tools/bench_js.sh builds the package first). Figures are MB/s of
// ISO-2022-KR bytes (the input of decoding; for encoding, the size of the
// same text in ISO-2022-KR), best of the repetitions. A benchmark, never a
// test: the machine is shared, so compare ratios within one run.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [pkgDir, mbArg, repArg] = process.argv.slice(2);
if (!pkgDir) {
  console.error('usage: bench.mjs PACKAGE_DIR [MEGABYTES] [REPETITIONS]');
  process.exit(2);
}
const icv = createRequire(import.meta.url)(path.resolve(pkgDir));
const megabytes = Number(mbArg || 4);
const reps = Number(repArg || 15);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'icv-bench-'));
try {
  execFileSync(python, [path.join(root, 'tools/gen_mail_text.py'), dir, String(Math.round(megabytes * 1024 * 1024))]);
  const data = fs.readFileSync(path.join(dir, 'mail.python.iso2022kr'));
  const text = fs.readFileSync(path.join(dir, 'mail.utf8'), 'utf8');
  const ucs2 = Buffer.from(text, 'utf16le');
  if (icv.decode(data, { fatal: true }) !== text) throw new Error('the package does not read back the text');
  if (icv.decode(icv.encode(text), { fatal: true }) !== text) throw new Error('the package does not write the text');

  const best = (fn) => {
    let t = Infinity;
    for (let i = 0; i < reps; i++) {
      const s = process.hrtime.bigint();
      fn();
      t = Math.min(t, Number(process.hrtime.bigint() - s) / 1e6);
    }
    return t; // ms
  };
  best(() => icv.decode(data)); // warm-up of the wasm tiers and the JIT
  best(() => icv.encode(text));
  const node = {
    decode: best(() => icv.decode(data)),
    encode: best(() => icv.encode(text)),
    toString: best(() => ucs2.toString('utf16le')),
    fromString: best(() => Buffer.from(text, 'utf16le')),
  };

  // Python's codec and iconv(3) through ctypes, in one process, timed the
  // same way.
  const py = `
import ctypes, ctypes.util, json, sys, time
data = open(sys.argv[1], 'rb').read(); text = open(sys.argv[2], encoding='utf-8').read(); reps = int(sys.argv[3])
ucs2 = text.encode('utf-16-le')
libc = ctypes.CDLL(ctypes.util.find_library('c'), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
libc.iconv_close.argtypes = [ctypes.c_void_p]
def iconv(to, frm, src):
    cd = libc.iconv_open(to, frm)
    out = ctypes.create_string_buffer(len(src) * 3 + 16)
    ip = ctypes.c_char_p(src); il = ctypes.c_size_t(len(src))
    op = ctypes.c_char_p(ctypes.addressof(out)); ol = ctypes.c_size_t(len(out))
    r = libc.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
    libc.iconv_close(cd)
    assert r != ctypes.c_size_t(-1).value and il.value == 0
    return out.raw[:len(out) - ol.value]
assert iconv(b'UCS-2LE', b'ISO-2022-KR', data) == ucs2
def best(fn):
    t = float('inf')
    for _ in range(reps):
        s = time.perf_counter(); fn(); t = min(t, time.perf_counter() - s)
    return t * 1e3
print(json.dumps({
  'decode': best(lambda: data.decode('iso2022_kr')),
  'encode': best(lambda: text.encode('iso2022_kr')),
  'iconv_decode': best(lambda: iconv(b'UCS-2LE', b'ISO-2022-KR', data)),
  'iconv_encode': best(lambda: iconv(b'ISO-2022-KR', b'UCS-2LE', ucs2)),
}))
`;
  const p = JSON.parse(
    execFileSync(python, ['-c', py, path.join(dir, 'mail.python.iso2022kr'), path.join(dir, 'mail.utf8'), String(reps)], { encoding: 'utf8' }),
  );

  const mb = data.length / 1e6;
  const rate = (ms) => (mb / (ms / 1e3)).toFixed(0);
  console.log(`mail text: ${mb.toFixed(1)} MB of ISO-2022-KR, ${text.length} characters, best of ${reps}; Node ${process.version}, kernels ${icv.kernelTier()}`);
  console.log('');
  console.log('| direction | iso-2022-kr-icv (Node) | Python iso2022_kr | iconv(3) | icv / Python | Node UTF-16 step alone |');
  console.log('|---|---|---|---|---|---|');
  console.log(
    `| decode | ${node.decode.toFixed(2)} ms, ${rate(node.decode)} MB/s | ${p.decode.toFixed(2)} ms, ${rate(p.decode)} MB/s | ` +
      `${p.iconv_decode.toFixed(2)} ms, ${rate(p.iconv_decode)} MB/s | ${(p.decode / node.decode).toFixed(2)}× | ` +
      `${node.toString.toFixed(2)} ms (Buffer.toString('utf16le')) |`,
  );
  console.log(
    `| encode | ${node.encode.toFixed(2)} ms, ${rate(node.encode)} MB/s | ${p.encode.toFixed(2)} ms, ${rate(p.encode)} MB/s | ` +
      `${p.iconv_encode.toFixed(2)} ms, ${rate(p.iconv_encode)} MB/s | ${(p.encode / node.encode).toFixed(2)}× | ` +
      `${node.fromString.toFixed(2)} ms (Buffer.from(text, 'utf16le')) |`,
  );
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
