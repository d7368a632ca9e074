// Types of iso-2022-kr-icv (the Node entry points and the browser module).
import type { Transform, TransformOptions } from 'node:stream';

/** Bytes in any of the forms TextDecoder takes. */
export type BytesLike = ArrayBuffer | ArrayBufferView;

export interface DecodeOptions {
  /** Throw a TypeError (with `offset`) at bad input instead of writing U+FFFD. */
  fatal?: boolean;
}

export interface StreamOptions {
  /** More input follows: keep a character cut at the end for the next call. */
  stream?: boolean;
}

/** The error of fatal decoding. */
export interface DecodeError extends TypeError {
  code: 'ERR_ENCODING_INVALID_ENCODED_DATA';
  /** Byte offset of the bad input, counted from the start of the text. */
  offset: number;
}

/** ISO-2022-KR bytes to a string; bad input becomes U+FFFD unless fatal. */
export function decode(input: BytesLike, options?: DecodeOptions): string;
/** A string to ISO-2022-KR bytes; characters that KS X 1001 lacks and lone surrogates become '?'. */
export function encode(input: string): Uint8Array;

/** As TextDecoder, for ISO-2022-KR. */
export class Decoder {
  constructor(options?: DecodeOptions);
  constructor(label?: string, options?: DecodeOptions);
  readonly encoding: 'iso-2022-kr';
  readonly fatal: boolean;
  decode(input?: BytesLike, options?: StreamOptions): string;
}

/** Encodes text; with `stream` the shift state carries to the next call. */
export class Encoder {
  constructor();
  readonly encoding: 'iso-2022-kr';
  encode(input?: string, options?: StreamOptions): Uint8Array;
}

/** An iconv-lite module (`require('iconv-lite')`), as far as register() uses it. */
export interface IconvLiteLike {
  getCodec(encoding: string): unknown;
  encodingExists(encoding: string): boolean;
  encodings: Record<string, unknown> | null;
}

/** Adds 'iso-2022-kr' and its aliases to that iconv-lite instance; returns it. */
export function register<T extends IconvLiteLike>(iconv: T): T;

/** The names this package answers to (case, '-' and '_' never matter). */
export const labels: readonly string[];

/**
 * The run kernels' tier of the WebAssembly module in use: 'ssse3' for
 * icv.wasm (SIMD128; ICV_KERNELS=sse2 under Node picks 'sse2' there),
 * 'scalar' for icv-scalar.wasm (hosts without SIMD128, or ICV_KERNELS=scalar).
 */
export function kernelTier(): 'scalar' | 'sse2' | 'ssse3';

/** Resolves when the WebAssembly module is ready (at once under Node). */
export const ready: PromiseLike<void>;

/**
 * Starts the module (browser module: from a URL, response, bytes or
 * WebAssembly.Module, by default icv.wasm beside it; Node: already started).
 */
export function init(source?: string | URL | Response | BufferSource | WebAssembly.Module): Promise<void>;

export interface DecodeStreamOptions extends TransformOptions, DecodeOptions {}

/** Node only: a Transform from ISO-2022-KR bytes to text (strings, as the readable side's encoding is utf8). */
export class DecodeStream extends Transform {
  constructor(options?: DecodeStreamOptions);
}
/** Node only: a Transform from strings to ISO-2022-KR bytes. */
export class EncodeStream extends Transform {
  constructor(options?: TransformOptions);
}
export function createDecodeStream(options?: DecodeStreamOptions): DecodeStream;
export function createEncodeStream(options?: TransformOptions): EncodeStream;
