'use strict';
// The package's conversions over an instance of icv.wasm, for every host:
// the Node entry points and the browser module wrap this file, and give it
// the instance (see index.cjs and browser.mjs).

const OK = 0;
const FULL = 1;
const BAD = 2;
const CUT = 3;
const TO_UCS2LE = 0;
const FROM_UCS2LE = 1;
const FATAL = 0;
const REPLACE = 1;

// The names this package answers to; case, '-' and '_' never matter.
const LABELS = Object.freeze(['iso-2022-kr', 'csiso2022kr']);

function canonicalLabel(label) {
  return String(label).toLowerCase().replace(/[^0-9a-z]/g, '');
}

function isOurLabel(label) {
  const c = canonicalLabel(label);
  return LABELS.some((l) => canonicalLabel(l) === c);
}

// Bytes of any buffer source, as a Uint8Array over the same memory.
function asBytes(input) {
  if (input === undefined || input === null) return new Uint8Array(0);
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer || Object.prototype.toString.call(input) === '[object ArrayBuffer]')
    return new Uint8Array(input);
  if (typeof SharedArrayBuffer !== 'undefined' && input instanceof SharedArrayBuffer) return new Uint8Array(input);
  throw new TypeError('expected an ArrayBuffer, a typed array, a DataView or a Buffer');
}

function createIcv(instance) {
  const ex = instance.exports;
  const NodeBuffer = typeof Buffer === 'function' && typeof Buffer.from === 'function' ? Buffer : null;
  const utf16 = NodeBuffer ? null : new TextDecoder('utf-16le');

  let heap = null;
  function u8() {
    if (heap === null || heap.buffer !== ex.memory.buffer) heap = new Uint8Array(ex.memory.buffer);
    return heap;
  }
  const countsPtr = ex.icvjs_counts();
  function counts() {
    const v = new DataView(ex.memory.buffer, countsPtr, 8);
    return [v.getUint32(0, true), v.getUint32(4, true)];
  }

  // Two scratch blocks of this module's memory, kept between calls.
  const scratch = [{ ptr: 0, size: 0 }, { ptr: 0, size: 0 }];
  function block(k, size) {
    const b = scratch[k];
    if (b.size < size) {
      if (b.ptr) ex.icvjs_free(b.ptr);
      const want = Math.max(size, 1024, b.size * 2);
      b.ptr = ex.icvjs_alloc(want);
      if (!b.ptr) {
        b.size = 0;
        throw new RangeError('iso-2022-kr-icv: out of WebAssembly memory');
      }
      b.size = want;
    }
    return b.ptr;
  }

  function openDescriptor(dir, pol) {
    const d = ex.icvjs_open(dir, pol);
    if (!d) throw new RangeError('iso-2022-kr-icv: cannot open a descriptor');
    return d;
  }
  const registry =
    typeof FinalizationRegistry === 'function' ? new FinalizationRegistry((d) => ex.icvjs_close(d)) : null;

  function decodeOutput(ptr, len) {
    if (len === 0) return '';
    if (NodeBuffer) return NodeBuffer.from(ex.memory.buffer, ptr, len).toString('utf16le');
    return utf16.decode(new Uint8Array(ex.memory.buffer, ptr, len));
  }

  // Converts bytes already at inPtr through descriptor d. Output pieces go
  // to sink(ptr, len). Returns [outcome, bytes consumed].
  function drive(d, inPtr, inLen, outCap, last, sink) {
    let consumed = 0;
    for (;;) {
      const outPtr = block(1, outCap);
      // block() may have grown the memory; inPtr stays valid (offsets).
      const e = ex.icvjs_convert(d, inPtr + consumed, inLen - consumed, outPtr, scratch[1].size, last ? 1 : 0);
      const [c, w] = counts();
      consumed += c;
      if (w > 0) sink(outPtr, w);
      if (e !== FULL) return [e, consumed];
      if (w === 0) outCap = scratch[1].size * 2;
    }
  }

  function badInput(offset) {
    const err = new TypeError(`iso-2022-kr: illegal or incomplete input at byte offset ${offset}`);
    err.code = 'ERR_ENCODING_INVALID_ENCODED_DATA';
    err.offset = offset;
    return err;
  }

  function resetOutput(d, sink) {
    const outPtr = block(1, 16);
    let e = ex.icvjs_reset(d, outPtr, scratch[1].size);
    while (e === FULL) {
      const p = block(1, scratch[1].size * 2);
      e = ex.icvjs_reset(d, p, scratch[1].size);
    }
    const [, w] = counts();
    if (w > 0) sink(scratch[1].ptr, w);
  }

  // Decoding: pieces of text joined at the end.
  function decodeWith(d, bytes, last, base) {
    const inPtr = block(0, bytes.length);
    u8().set(bytes, inPtr);
    let text = '';
    const sink = (p, n) => {
      text += decodeOutput(p, n);
    };
    const [e, consumed] = drive(d, inPtr, bytes.length, bytes.length * 2 + 16, last, sink);
    if (e === BAD) throw badInput(base + consumed);
    if (last) resetOutput(d, sink);
    return [text, consumed];
  }

  function decode(input, options) {
    const bytes = asBytes(input);
    const fatal = !!(options && options.fatal);
    const d = openDescriptor(TO_UCS2LE, fatal ? FATAL : REPLACE);
    try {
      return decodeWith(d, bytes, true, 0)[0];
    } finally {
      ex.icvjs_close(d);
    }
  }

  // Encoding: the string's UTF-16 units as UCS-2LE into this module's
  // memory.
  function writeUnits(str, ptr) {
    if (NodeBuffer) {
      NodeBuffer.from(ex.memory.buffer, ptr, str.length * 2).write(str, 0, 'utf16le');
      return;
    }
    const v = new DataView(ex.memory.buffer, ptr, str.length * 2);
    for (let i = 0; i < str.length; i++) v.setUint16(i * 2, str.charCodeAt(i), true);
  }

  function encodeWith(d, str, last) {
    const n = str.length * 2;
    const inPtr = block(0, n);
    writeUnits(str, inPtr);
    const pieces = [];
    let total = 0;
    const sink = (p, len) => {
      pieces.push(u8().slice(p, p + len));
      total += len;
    };
    const [e] = drive(d, inPtr, n, str.length * 3 + 16, last, sink);
    // Into ISO-2022-KR every bad unit is replaced: nothing stops the call.
    if (e !== OK) throw new Error(`iso-2022-kr-icv: unexpected outcome ${e} while encoding`);
    if (last) resetOutput(d, sink);
    if (pieces.length === 1) return pieces[0];
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of pieces) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function encode(input) {
    const d = openDescriptor(FROM_UCS2LE, REPLACE);
    try {
      return encodeWith(d, String(input === undefined ? '' : input), true);
    } finally {
      ex.icvjs_close(d);
    }
  }

  // As TextDecoder: decode(chunk, {stream: true}) keeps what a character
  // cut at the chunk's end needs; a call without stream ends the text.
  class Decoder {
    constructor(label, options) {
      if (label !== null && typeof label === 'object' && options === undefined) {
        options = label;
        label = undefined;
      }
      if (label !== undefined && !isOurLabel(label)) throw new RangeError(`iso-2022-kr-icv: not our encoding: ${label}`);
      this.fatal = !!(options && options.fatal);
      this._d = openDescriptor(TO_UCS2LE, this.fatal ? FATAL : REPLACE);
      if (registry) registry.register(this, this._d, this);
      this._pending = new Uint8Array(0);
      this._base = 0; // stream offset of _pending[0]
    }
    get encoding() {
      return 'iso-2022-kr';
    }
    decode(input, options) {
      const stream = !!(options && options.stream);
      let bytes = asBytes(input);
      if (this._pending.length > 0) {
        const joined = new Uint8Array(this._pending.length + bytes.length);
        joined.set(this._pending);
        joined.set(bytes, this._pending.length);
        bytes = joined;
      }
      let text, consumed;
      try {
        [text, consumed] = decodeWith(this._d, bytes, !stream, this._base);
      } catch (err) {
        this._restart();
        throw err;
      }
      if (stream) {
        this._pending = bytes.slice(consumed);
        this._base += consumed;
      } else {
        this._pending = new Uint8Array(0);
        this._base = 0;
      }
      return text;
    }
    _restart() {
      ex.icvjs_reset(this._d, 0, 0);
      this._pending = new Uint8Array(0);
      this._base = 0;
    }
  }

  // encode(text, {stream: true}) keeps the shift state between calls; a
  // call without stream ends the text in its initial state (SI).
  class Encoder {
    constructor() {
      this._d = openDescriptor(FROM_UCS2LE, REPLACE);
      if (registry) registry.register(this, this._d, this);
    }
    get encoding() {
      return 'iso-2022-kr';
    }
    encode(input, options) {
      const stream = !!(options && options.stream);
      return encodeWith(this._d, String(input === undefined ? '' : input), !stream);
    }
  }

  // The codec for iconv-lite, whose decoders and encoders write and end.
  function toNodeBytes(u) {
    return NodeBuffer ? NodeBuffer.from(u.buffer, u.byteOffset, u.byteLength) : u;
  }
  function IconvCodec() {}
  IconvCodec.prototype.bomAware = false;
  IconvCodec.prototype.decoder = class {
    constructor(options) {
      this._dec = new Decoder(undefined, { fatal: false });
      void options;
    }
    write(buf) {
      return this._dec.decode(buf, { stream: true });
    }
    end() {
      return this._dec.decode(undefined) || undefined;
    }
  };
  IconvCodec.prototype.encoder = class {
    constructor(options) {
      this._enc = new Encoder();
      void options;
    }
    write(str) {
      return toNodeBytes(this._enc.encode(str, { stream: true }));
    }
    end() {
      const tail = this._enc.encode('');
      return tail.length ? toNodeBytes(tail) : undefined;
    }
  };

  // Adds this encoding, under each of its names, to an iconv-lite instance
  // (the one a mail parser uses: see the README).
  function register(iconv) {
    if (!iconv || typeof iconv.getCodec !== 'function') throw new TypeError('register() wants an iconv-lite module');
    if (!iconv.encodings) iconv.encodingExists('utf8'); // loads its table
    const [main, ...aliases] = LABELS.map(canonicalLabel);
    iconv.encodings[main] = IconvCodec;
    for (const a of aliases) iconv.encodings[a] = main;
    if (iconv._codecDataCache) for (const name of [main, ...aliases]) delete iconv._codecDataCache[name];
    return iconv;
  }

  // The run kernels' tier the module runs: 'ssse3' in icv.wasm (or what
  // ICV_KERNELS chose there), 'scalar' in icv-scalar.wasm.
  let kernelTier = '';
  {
    const mem = u8();
    for (let p = ex.icvjs_kernel_tier(); mem[p] !== 0; p++) kernelTier += String.fromCharCode(mem[p]);
  }

  return { decode, encode, Decoder, Encoder, register, labels: LABELS, kernelTier };
}

// The smallest module that uses a SIMD128 instruction: whether this host
// can run icv.wasm, else icv-scalar.wasm serves.
const SIMD_PROBE = Uint8Array.of(
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
);
function hasSimd128() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

// The module file for this host; ICV_KERNELS=scalar (as the C modules take
// it) asks for the one without vectors.
function wasmFileName(kernels) {
  return kernels === 'scalar' || !hasSimd128() ? 'icv-scalar.wasm' : 'icv.wasm';
}

// What icv.wasm imports: no files, no loadable libraries, and for an
// environment only what `environ` ({NAME: value}) holds.
function wasmImports(getMemory, environ) {
  const vars = Object.entries(environ || {})
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => new TextEncoder().encode(`${k}=${v}\0`));
  let message = '';
  const wasi = {
    fd_write(fd, iovs, iovsLen, nwritten) {
      const mem = getMemory();
      const v = new DataView(mem.buffer);
      let n = 0;
      for (let i = 0; i < iovsLen; i++) {
        const p = v.getUint32(iovs + i * 8, true);
        const len = v.getUint32(iovs + i * 8 + 4, true);
        message += String.fromCharCode.apply(null, new Uint8Array(mem.buffer, p, len));
        n += len;
      }
      v.setUint32(nwritten, n, true);
      if (message.includes('\n')) {
        if (typeof console !== 'undefined') console.error(message.trimEnd());
        message = '';
      }
      return 0;
    },
    fd_close: () => 0,
    fd_seek: () => 70, // ESPIPE
    environ_sizes_get(countPtr, sizePtr) {
      const v = new DataView(getMemory().buffer);
      v.setUint32(countPtr, vars.length, true);
      v.setUint32(sizePtr, vars.reduce((n, x) => n + x.length, 0), true);
      return 0;
    },
    environ_get(ptrsPtr, bufPtr) {
      const mem = getMemory();
      const v = new DataView(mem.buffer);
      vars.forEach((x, i) => {
        v.setUint32(ptrsPtr + 4 * i, bufPtr, true);
        new Uint8Array(mem.buffer, bufPtr, x.length).set(x);
        bufPtr += x.length;
      });
      return 0;
    },
    proc_exit(code) {
      throw new Error(`iso-2022-kr-icv: the WebAssembly module stopped (exit ${code})`);
    },
  };
  const env = {
    emscripten_notify_memory_growth: () => {},
    _dlopen_js: () => 0,
    _dlsym_js: () => 0,
  };
  return { wasi_snapshot_preview1: wasi, env };
}

function startInstance(instance) {
  if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
  return instance;
}

module.exports = { createIcv, wasmImports, startInstance, asBytes, wasmFileName, LABELS };
