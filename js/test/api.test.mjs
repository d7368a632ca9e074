// The package against the C modules: one-shot calls, every split of the
// streaming classes and the Node streams, on generated inputs and on the
// cases that matter by hand.
import assert from 'node:assert/strict';
import { Readable } from 'node:stream';
import { test } from 'node:test';

import { MODE, MODULES, dependency, hex, loadPackage, oracle, randomKr, randomText, rng, seed, textOf, utf16le } from './support.mjs';

const icv = loadPackage();

const hexAll = (bytes) => Buffer.from(bytes).toString('hex');
// Bytes from a string of code points 0..255.
const b = (s) => Uint8Array.from(s, (c) => c.charCodeAt(0));

// What the package must give for ISO-2022-KR bytes, from the C modules:
// the fatal result (text, or the offset of bad input), and the text with
// replacement, where each U+FFFD of ours stands where the module writes '?'
// when replacing and nothing when dropping.
function expectedDecodes(inputs) {
  const cases = inputs.flatMap((x) => [
    [MODE.fatal, x],
    [MODE.replace, x],
    [MODE.drop, x],
  ]);
  const res = oracle(MODULES.decode, cases);
  return inputs.map((x, i) => ({
    input: x,
    stopped: res[3 * i].stopped,
    fatalText: textOf(res[3 * i].output),
    replaced: textOf(res[3 * i + 1].output),
    dropped: textOf(res[3 * i + 2].output),
  }));
}

function checkReplaced(got, exp, what) {
  assert.equal(got.replaceAll('\ufffd', '?'), exp.replaced, `${what}: '?' where the module replaces, input ${hex(exp.input)}`);
  assert.equal(got.replaceAll('\ufffd', ''), exp.dropped, `${what}: nothing where the module drops, input ${hex(exp.input)}`);
}

function checkFatal(run, exp, what) {
  if (exp.stopped < 0) {
    assert.equal(run(), exp.fatalText, `${what}: input ${hex(exp.input)}`);
    return;
  }
  assert.throws(
    run,
    (err) => err instanceof TypeError && err.offset === exp.stopped && err.message.includes(`byte offset ${exp.stopped}`),
    `${what}: a TypeError at byte offset ${exp.stopped}, input ${hex(exp.input)}`,
  );
}

// Decodes with the streaming class, cut at the given offsets.
function decodeInPieces(fatal, bytes, cuts) {
  const d = new icv.Decoder({ fatal });
  let text = '';
  let from = 0;
  for (const at of cuts) {
    text += d.decode(bytes.subarray(from, at), { stream: true });
    from = at;
  }
  return text + d.decode(bytes.subarray(from));
}

const HAND_DECODES = [
  ['plain ASCII', 'Hello, world\r\n'],
  ['a syllable', 'A\x1b$)C\x0e0!\x0fB'],
  ['designator alone', '\x1b$)C'],
  ['SO before any designator', '\x0e0!\x0f'],
  ['a pair with no character', '\x1b$)C\x0e\x22\x68\x0f'],
  ['an 8-bit byte', 'mail \x80 text'],
  ['cut pair at the end', '\x1b$)C\x0e0'],
  ['cut designator at the end', 'ok\x1b$)'],
  ['lone ESC in text', 'a\x1bb'],
  ['newline inside SO', '\x1b$)C\x0e0!\n0!\x0f'],
  ['two bad pairs in a row', '\x1b$)C\x0e\x22\x68\x22\x68\x0f'],
  ['empty', ''],
];

test('decode and Decoder match the C module on hand-picked inputs, whole and at every split', () => {
  const exps = expectedDecodes(HAND_DECODES.map(([, s]) => b(s)));
  assert.equal(exps[1].fatalText, 'A\uac00B', 'the module itself reads the sample');
  HAND_DECODES.forEach(([name, s], i) => {
    const exp = exps[i];
    const bytes = b(s);
    checkReplaced(icv.decode(bytes), exp, name);
    checkFatal(() => icv.decode(bytes, { fatal: true }), exp, name);
    for (let at = 0; at <= bytes.length; at++) {
      checkReplaced(decodeInPieces(false, bytes, [at]), exp, `${name}, cut at ${at}`);
      checkFatal(() => decodeInPieces(true, bytes, [at]), exp, `${name}, cut at ${at}`);
    }
    const everyByte = [...bytes.keys()].slice(1);
    checkReplaced(decodeInPieces(false, bytes, everyByte), exp, `${name}, a byte a call`);
    checkFatal(() => decodeInPieces(true, bytes, everyByte), exp, `${name}, a byte a call`);
  });
});

test('decode and Decoder match the C module on generated inputs, at every split', () => {
  const r = rng(seed());
  const inputs = Array.from({ length: 400 }, () => randomKr(r, 24));
  const exps = expectedDecodes(inputs);
  let bad = 0;
  for (const exp of exps) {
    const bytes = exp.input;
    if (exp.stopped >= 0) bad++;
    checkReplaced(icv.decode(bytes), exp, `seed ${seed()}`);
    checkFatal(() => icv.decode(bytes, { fatal: true }), exp, `seed ${seed()}`);
    for (let at = 0; at <= bytes.length; at++) {
      checkReplaced(decodeInPieces(false, bytes, [at]), exp, `seed ${seed()}, cut at ${at}`);
      checkFatal(() => decodeInPieces(true, bytes, [at]), exp, `seed ${seed()}, cut at ${at}`);
    }
    const cuts = [r.int(bytes.length + 1), r.int(bytes.length + 1), r.int(bytes.length + 1)].sort((x, y) => x - y);
    checkReplaced(decodeInPieces(false, bytes, cuts), exp, `seed ${seed()}, cuts ${cuts}`);
  }
  // The generator must reach both outcomes for the comparison to mean much.
  assert.ok(bad > 40 && bad < 360, `bad inputs among 400: ${bad}`);
});

test('a long text in one call and in uneven chunks matches the module, past the scratch sizes', () => {
  const r = rng(seed() + 1);
  const parts = [];
  for (let i = 0; i < 3000; i++) parts.push(randomKr(r, 30));
  const big = Uint8Array.from(parts.flatMap((p) => [...p]));
  const [exp] = expectedDecodes([big]);
  checkReplaced(icv.decode(big), exp, 'long text');
  const cuts = [];
  for (let at = r.int(5000); at < big.length; at += 1 + r.int(20000)) cuts.push(at);
  checkReplaced(decodeInPieces(false, big, cuts), exp, 'long text in chunks');
});

test('mail text with a few bad bytes matches the module, whole and in chunks', () => {
  // Lines of Hangul words and ASCII as the module encodes them, so that
  // long runs go through the run kernel, then bytes spoiled here and there.
  const r = rng(seed() + 5);
  const words = ['회의', '안내', '감사합니다', 'the', 'meeting', '10', '시', 'ok', '한국어', 'PDF', '첨부'];
  let text = '';
  while (text.length < 60000) {
    let line = '';
    while (line.length < 60) line += `${r.pick(words)} `;
    text += `${line}\n`;
  }
  const [encoded] = oracle(MODULES.encode, [[MODE.replace, utf16le(text)]]);
  const clean = Uint8Array.from(encoded.output);
  const spoiled = Uint8Array.from(clean);
  for (let at = 500 + r.int(500); at < spoiled.length; at += 1000 + r.int(4000)) spoiled[at] = r.pick([0x80, 0x1b, 0x0e, 0x22]);
  const [expClean, exp] = expectedDecodes([clean, spoiled]);
  assert.equal(expClean.fatalText, text, 'the module reads back its own text');
  assert.equal(icv.decode(clean, { fatal: true }), text);
  checkReplaced(icv.decode(spoiled), exp, 'spoiled mail text');
  checkFatal(() => icv.decode(spoiled, { fatal: true }), exp, 'spoiled mail text');
  for (const size of [1, 7, 64, 4096]) {
    const cuts = [];
    for (let at = size; at < spoiled.length; at += size) cuts.push(at);
    checkReplaced(decodeInPieces(false, spoiled, cuts), exp, `spoiled mail text in chunks of ${size}`);
    checkFatal(() => decodeInPieces(true, spoiled, cuts), exp, `spoiled mail text in chunks of ${size}`);
  }
});

test('fatal errors count offsets from the start of the stream and leave the Decoder reusable', () => {
  const d = new icv.Decoder({ fatal: true });
  assert.equal(d.decode(b('abc\x1b$)C\x0e0'), { stream: true }), 'abc');
  assert.throws(() => d.decode(b('!\x80')), (err) => err.offset === 10);
  assert.equal(d.decode(b('\x1b$)C\x0e0!\x0f')), '\uac00', 'starts afresh after the error');
  assert.equal(d.encoding, 'iso-2022-kr');
  assert.equal(d.fatal, true);
  assert.throws(() => new icv.Decoder('euc-kr'), RangeError);
  assert.equal(new icv.Decoder('csISO2022KR').fatal, false);
});

test('decode takes every buffer source', () => {
  const bytes = b('\x1b$)C\x0e0!\x0f');
  for (const input of [bytes, Buffer.from(bytes), bytes.buffer, new DataView(bytes.buffer), new Uint16Array(bytes.buffer.slice(0, 8))])
    assert.equal(icv.decode(input), '\uac00', Object.prototype.toString.call(input));
  assert.throws(() => icv.decode('text'), TypeError);
});

function expectedEncodes(strings) {
  return oracle(MODULES.encode, strings.map((s) => [MODE.replace, utf16le(s)])).map((x) => x.output);
}

function encodeInPieces(s, cuts) {
  const e = new icv.Encoder();
  const parts = [];
  let from = 0;
  for (const at of cuts) {
    parts.push(e.encode(s.slice(from, at), { stream: true }));
    from = at;
  }
  parts.push(e.encode(s.slice(from)));
  return Buffer.concat(parts);
}

const HAND_ENCODES = ['', 'plain', 'a\0b', '\uac00', 'A\uac00B', '\uac00\n\uac00', '\u4e00\uac00 ok', '\ud83d\ude00', 'x\udc00y', '\ufffd?', '\u00a0\u3000'];

test('encode and Encoder match the C module, whole and at every split', () => {
  const r = rng(seed() + 2);
  const strings = [...HAND_ENCODES, ...Array.from({ length: 300 }, () => randomText(r, 16))];
  const exps = expectedEncodes(strings);
  assert.equal(hexAll(exps[3]), '1b2429430e30210f', 'the module itself writes the sample');
  strings.forEach((s, i) => {
    const what = `${JSON.stringify(s)} (seed ${seed()})`;
    assert.equal(hexAll(icv.encode(s)), hexAll(exps[i]), what);
    for (let at = 0; at <= s.length; at++) assert.equal(hexAll(encodeInPieces(s, [at])), hexAll(exps[i]), `${what}, cut at ${at}`);
  });
});

test('what is encoded from text in KS X 1001 decodes back to it', () => {
  const r = rng(seed() + 3);
  for (let i = 0; i < 200; i++) {
    const s = randomText(r, 20).replace(/[\x0e\x0f\x1b]/g, ''); // shifts in the text are shifts
    const bytes = icv.encode(s);
    const back = icv.decode(bytes, { fatal: true });
    // Each unit that the encoder could not write came back as '?'.
    assert.equal(back.length, [...back].length, 'no surrogates come out of the decoder');
    assert.equal(icv.encode(back).join(), bytes.join(), `round trip of ${JSON.stringify(s)}`);
  }
});

async function collect(stream) {
  const out = [];
  for await (const chunk of stream) out.push(chunk);
  return out;
}

test('the Node streams give what the one-shot calls give', async () => {
  const r = rng(seed() + 4);
  const bytes = Uint8Array.from(Array.from({ length: 200 }, () => [...randomKr(r, 20)]).flat());
  const chunks = [];
  for (let at = 0; at < bytes.length; ) {
    const n = 1 + r.int(17);
    chunks.push(Buffer.from(bytes.subarray(at, at + n)));
    at += n;
  }
  const text = (await collect(Readable.from(chunks).pipe(icv.createDecodeStream()))).join('');
  assert.equal(text, icv.decode(bytes));

  const s = 'A\uac00B \ud55c\uad6d\uc5b4\n'.repeat(50);
  const pieces = s.match(/[\s\S]{1,7}/g);
  const encoded = Buffer.concat(await collect(Readable.from(pieces, { objectMode: true }).pipe(icv.createEncodeStream())));
  assert.equal(encoded.toString('hex'), hexAll(icv.encode(s)));

  await assert.rejects(
    collect(Readable.from([Buffer.from('ok\x80', 'latin1')]).pipe(icv.createDecodeStream({ fatal: true }))),
    (err) => err instanceof TypeError && err.offset === 2,
  );
});

test('the ES module entry is the same API', async () => {
  const esm = await import(`${process.env.ICV_JS_PACKAGE}/index.mjs`);
  assert.equal(esm.decode(b('\x1b$)C\x0e0!\x0f')), '\uac00');
  assert.equal(esm.Decoder, icv.Decoder);
  await esm.ready;
});

test('register() makes iconv-lite read and write ISO-2022-KR under each name', () => {
  const iconv = dependency('iconv-lite');
  assert.equal(iconv.encodingExists('ISO-2022-KR'), false, 'iconv-lite has no such codec of its own');
  assert.equal(icv.register(iconv), iconv);
  const bytes = b('Subject \x1b$)C\x0e0!\x0f \x0e\x22\x68\x0f');
  for (const name of ['ISO-2022-KR', 'iso2022kr', 'csISO2022KR', 'iso_2022_kr']) {
    assert.equal(iconv.encodingExists(name), true, name);
    assert.equal(iconv.decode(Buffer.from(bytes), name), icv.decode(bytes), name);
    assert.equal(iconv.encode('A\uac00', name).toString('hex'), hexAll(icv.encode('A\uac00')), name);
  }
  const dec = iconv.getDecoder('iso-2022-kr');
  const text = [...bytes].map((x) => dec.write(Buffer.of(x))).join('') + (dec.end() || '');
  assert.equal(text, icv.decode(bytes));
});

// The run kernels take long runs in blocks (64 bytes from ISO-2022-KR, 32
// units into it): texts of runs of every kind, each long enough to fill
// blocks or end inside one, reach them where the short inputs above do not.
function runsOfText(r, units) {
  const kinds = [
    () => String.fromCharCode(0x21 + r.int(0x5e)), // ASCII
    () => String.fromCharCode(0xac00 + r.int(11172)), // Hangul, some without a code
    () => r.pick(['\uac00', '\ud55c', '\uad6d', '\uc5b4', '\ud68c', '\uc758']), // Hangul with codes
    () => String.fromCharCode(0x4e00 + r.int(0x5000)), // Hanja
    // Jamo, Greek, box drawing, Cyrillic: rows 0x22..0x2F, with gaps
    () => String.fromCharCode(r.pick([0x3131 + r.int(94), 0x391 + r.int(57), 0x2500 + r.int(76), 0x410 + r.int(64)])),
    () => String.fromCharCode(0xf700 + r.int(0x200)), // the user-defined rows' private use
    () => r.pick(['\n', ' ', '\t', '\0', '\x0e', '\x0f', '\x1b', '\ufeff', '\ufffe', '\uffff', '\u00a0', '\u3000']),
    () => String.fromCharCode(0xd800 + r.int(0x800)), // lone surrogates
    () => String.fromCharCode(0x80 + r.int(0xff80)),
  ];
  let s = '';
  while (s.length < units) {
    const kind = r.pick(kinds);
    const n = r() < 0.5 ? 1 + r.int(8) : 20 + r.int(120);
    for (let i = 0; i < n; i++) s += kind();
  }
  return s;
}

test('long texts of runs encode as the C module encodes them, whole and in chunks', () => {
  const r = rng(seed() + 6);
  const strings = Array.from({ length: 40 }, () => runsOfText(r, 200 + r.int(3000)));
  const exps = expectedEncodes(strings);
  strings.forEach((s, i) => {
    const what = `text ${i} of runs (seed ${seed()})`;
    assert.equal(hexAll(icv.encode(s)), hexAll(exps[i]), what);
    const cuts = [];
    for (let at = r.int(100); at < s.length; at += 1 + r.int(300)) cuts.push(at);
    assert.equal(hexAll(encodeInPieces(s, cuts)), hexAll(exps[i]), `${what}, cuts ${cuts.slice(0, 8)}...`);
  });
});

test('long runs of ISO-2022-KR with bad bytes among them decode as the C module does, whole and in chunks', () => {
  // The module's own encoding of texts of runs, then bytes spoiled or cut
  // out at random, so that blocks stop at every kind of byte.
  const r = rng(seed() + 7);
  // (Shift bytes and ESC in the text are written as they are: left out,
  // so that some inputs stay clean.)
  const texts = Array.from({ length: 30 }, () => runsOfText(r, 300 + r.int(3000)).replace(/[\x0e\x0f\x1b]/g, ''));
  const inputs = expectedEncodes(texts).map((clean) => {
    const x = [...clean];
    for (let k = r() < 0.3 ? 0 : 1 + r.int(12); k > 0; k--) {
      const at = r.int(x.length + 1);
      const k = r();
      if (k < 0.3) x.splice(at, 1 + r.int(3));
      else if (k < 0.5) x.splice(at, 2, 0x22, 0x68); // in double-byte mode a pair without a character
      else x.splice(at, 0, r.pick([0x80, 0xff, 0x1b, 0x0e, 0x0f, 0x00, 0x22, 0x7f, 0x20, 0x0a]));
    }
    return Uint8Array.from(x);
  });
  const exps = expectedDecodes(inputs);
  let bad = 0;
  exps.forEach((exp, i) => {
    const what = `input ${i} (seed ${seed()})`;
    if (exp.stopped >= 0) bad++;
    checkReplaced(icv.decode(exp.input), exp, what);
    checkFatal(() => icv.decode(exp.input, { fatal: true }), exp, what);
    const cuts = [];
    for (let at = r.int(100); at < exp.input.length; at += 1 + r.int(400)) cuts.push(at);
    checkReplaced(decodeInPieces(false, exp.input, cuts), exp, `${what}, in chunks`);
    checkFatal(() => decodeInPieces(true, exp.input, cuts), exp, `${what}, in chunks`);
  });
  assert.ok(bad > 5 && bad < 30, `inputs with bad bytes among 30: ${bad}`);
});

test('the package runs the kernel tier asked for: SSSE3 on SIMD128, unless ICV_KERNELS says otherwise', () => {
  // Node 20 runs SIMD128, so icv.wasm is the module in use here unless
  // ICV_KERNELS=scalar chose icv-scalar.wasm.
  assert.equal(icv.kernelTier(), process.env.ICV_KERNELS || 'ssse3');
});
