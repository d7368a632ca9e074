// Node, ES module: the same instance as the CommonJS entry.
import icv from './index.cjs';

export const {
  decode,
  encode,
  Decoder,
  Encoder,
  DecodeStream,
  EncodeStream,
  createDecodeStream,
  createEncodeStream,
  register,
  labels,
  kernelTier,
  ready,
  init,
} = icv;
export default icv;
