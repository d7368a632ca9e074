'use strict';
// Node, CommonJS: icv.wasm (or icv-scalar.wasm, see wasmFileName) is
// compiled once, synchronously, when the package is first required; Node's
// Transform streams come with it. ICV_KERNELS reaches the module as it
// reaches the C modules.
const fs = require('node:fs');
const path = require('node:path');
const { Transform } = require('node:stream');
const { createIcv, wasmImports, startInstance, wasmFileName } = require('./lib/core.cjs');

let instance = null;
const kernels = process.env.ICV_KERNELS;
const wasmModule = new WebAssembly.Module(fs.readFileSync(path.join(__dirname, wasmFileName(kernels))));
instance = new WebAssembly.Instance(
  wasmModule,
  wasmImports(() => instance.exports.memory, { ICV_KERNELS: kernels }),
);
startInstance(instance);
const icv = createIcv(instance);

// Bytes in, text out (strings, or Buffers of UTF-8 when readableObjectMode
// is off and no encoding is set on the readable side).
class DecodeStream extends Transform {
  constructor(options) {
    const opts = Object.assign({}, options);
    const fatal = !!opts.fatal;
    delete opts.fatal;
    super(Object.assign({ decodeStrings: true, encoding: 'utf8' }, opts));
    this._dec = new icv.Decoder({ fatal });
  }
  _transform(chunk, enc, done) {
    let text;
    try {
      text = this._dec.decode(typeof chunk === 'string' ? Buffer.from(chunk, enc) : chunk, { stream: true });
    } catch (err) {
      done(err);
      return;
    }
    if (text) this.push(text, 'utf8');
    done();
  }
  _flush(done) {
    let text;
    try {
      text = this._dec.decode();
    } catch (err) {
      done(err);
      return;
    }
    if (text) this.push(text, 'utf8');
    done();
  }
}

// Text in, ISO-2022-KR bytes out.
class EncodeStream extends Transform {
  constructor(options) {
    super(Object.assign({ decodeStrings: false }, options));
    this._enc = new icv.Encoder();
  }
  _transform(chunk, enc, done) {
    const text = typeof chunk === 'string' ? chunk : Buffer.from(chunk).toString(enc === 'buffer' ? 'utf8' : enc);
    const bytes = this._enc.encode(text, { stream: true });
    if (bytes.length) this.push(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    done();
  }
  _flush(done) {
    const bytes = this._enc.encode('');
    if (bytes.length) this.push(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    done();
  }
}

module.exports = {
  decode: icv.decode,
  encode: icv.encode,
  Decoder: icv.Decoder,
  Encoder: icv.Encoder,
  DecodeStream,
  EncodeStream,
  createDecodeStream: (options) => new DecodeStream(options),
  createEncodeStream: (options) => new EncodeStream(options),
  register: icv.register,
  labels: icv.labels,
  kernelTier: () => icv.kernelTier,
  ready: Promise.resolve(),
  init: () => Promise.resolve(),
};
