// The module's memory as the package lays it out above `free`, the same for
// every call (JavaScript runs one call at a time):
//
//   free + 0      the context of the createHash object last used
//   free + 128    the context of a one-shot digest fed in pieces
//   free + 256    one digest's result, or a fingerprint being summed and
//                 a bucket
//   free + 288    the context of a row too long for one call
//   free + 512    the work area: a piece of a stream, a batch of texts
//                 (their digests, parameters, ends and bytes) or a row
//
// The work area grows as a batch needs, up to a fixed size, so that the
// memory stays a few MiB whatever is digested: longer inputs go through
// it in pieces.
import { wasm } from "./module.js";

export const memory = wasm.memory;
const free = wasm.pmd5_js_free_memory();
export const contextSize = wasm.pmd5_js_context_size();
export const hashContext = free;
export const oneShotContext = free + 128;
export const digestOut = free + 256;
export const rowContext = free + 288;
if (wasm.pmd5_js_row_context_size() > 512 - 288) {
  throw new Error("pmd5: the row context outgrew its room in the layout");
}
export const work = free + 512;

// A piece of a stream, and the most bytes a batch of texts holds.
export const pieceBytes = 1 << 20;
export const batchBytes = 4 << 20;
// The most texts a batch holds: their digests, parameters and ends take
// 24 bytes each.
export const batchTexts = 16384;

export let heap = new Uint8Array(memory.buffer);
export let heap32 = new Uint32Array(memory.buffer);
export let heapFloat64 = new Float64Array(memory.buffer);
export let heapBigInt64 = new BigInt64Array(memory.buffer);

// Makes [0, end) of the memory usable. Only this grows the memory (the
// module has no heap), and growing replaces its buffer, so the views are
// made again here.
export function reserve(end) {
  if (end > heap.length) {
    memory.grow(Math.ceil((end - heap.length) / 65536));
    heap = new Uint8Array(memory.buffer);
    heap32 = new Uint32Array(memory.buffer);
    heapFloat64 = new Float64Array(memory.buffer);
    heapBigInt64 = new BigInt64Array(memory.buffer);
  }
}

// The contexts and the digest below the work area are written before any
// call reserves more, so their room is made here, once.
reserve(work);

// digestMany, digestColumn and digestRow read the caller's arrays while a
// batch is half laid out in the work area: a getter among them that called
// pmd5 again would overwrite it and corrupt the digests, so such a call
// throws.
let inBatch = false;

export function refuseInBatch() {
  if (inBatch) {
    throw new Error(
      "pmd5 was called from inside digestMany, digestColumn or digestRow (by a getter of their arguments)",
    );
  }
}

export function guarded(run) {
  refuseInBatch();
  inBatch = true;
  try {
    return run();
  } finally {
    inBatch = false;
  }
}

const hexOfByte = Array.from({ length: 256 }, (_, i) =>
  i.toString(16).padStart(2, "0"),
);

// The 16 bytes of bytes from `at` as 32 lowercase hexadecimal digits.
export function hexOf(bytes, at) {
  let hex = "";
  for (let i = at; i < at + 16; ++i) {
    hex += hexOfByte[bytes[i]];
  }
  return hex;
}
