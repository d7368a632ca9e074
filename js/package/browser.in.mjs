// Browsers and other hosts without Node's modules: icv.wasm (or
// icv-scalar.wasm where the host lacks SIMD128) is fetched beside this file
// and compiled asynchronously; await `ready` (or init()) before the first
// call.
// @CORE@

const { createIcv, wasmImports, startInstance, wasmFileName } = module.exports;

let icv = null;
let started = null;

// Starts the module from `source` (a URL, a Response, bytes or a compiled
// WebAssembly.Module); by default icv.wasm next to this file, or
// icv-scalar.wasm there where the host lacks SIMD128.
export function init(source) {
  if (started) return started;
  started = (async () => {
    let instance = null;
    const imports = wasmImports(() => instance.exports.memory);
    let src = source === undefined ? new URL(`./${wasmFileName()}`, import.meta.url) : source;
    if (typeof src === 'string' || src instanceof URL) src = fetch(src);
    if (src instanceof WebAssembly.Module) {
      instance = await WebAssembly.instantiate(src, imports);
    } else {
      const res = await src;
      if (typeof Response !== 'undefined' && res instanceof Response) {
        instance = (await WebAssembly.instantiate(await res.arrayBuffer(), imports)).instance;
      } else {
        instance = (await WebAssembly.instantiate(res, imports)).instance;
      }
    }
    icv = createIcv(startInstance(instance));
  })();
  return started;
}

function api() {
  if (!icv) throw new Error('iso-2022-kr-icv: await ready (or init()) before the first call');
  return icv;
}

export const ready = {
  then: (ok, fail) => init().then(ok, fail),
};
export const labels = module.exports.LABELS;
export function kernelTier() {
  return api().kernelTier;
}
export function decode(input, options) {
  return api().decode(input, options);
}
export function encode(input) {
  return api().encode(input);
}
export function register(iconv) {
  return api().register(iconv);
}
export class Decoder {
  constructor(label, options) {
    return new (api().Decoder)(label, options);
  }
}
export class Encoder {
  constructor() {
    return new (api().Encoder)();
  }
}
