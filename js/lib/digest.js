// One digest of one text: digest and hexdigest, and the feeding of a
// context through the work area that streams and long texts share.
import { wasm } from "./module.js";
import { bytesOf, parameterOf, viewLength } from "./arguments.js";
import {
  digestOut,
  heap,
  hexOf,
  oneShotContext,
  pieceBytes,
  refuseInBatch,
  reserve,
  work,
} from "./memory.js";

const encoder = new TextEncoder();

// Feeds bytes (a Uint8Array of our own) to the context at `context`
// through the work area, a piece at a time.
function updateFromBytes(context, bytes) {
  const length = bytes.length;
  reserve(work + Math.min(length, pieceBytes));
  for (let at = 0; at < length; at += pieceBytes) {
    const piece = bytes.subarray(at, at + pieceBytes);
    heap.set(piece, work);
    wasm.pmd5_js_update(context, work, piece.length);
  }
}

// The same for a string, encoded as UTF-8 a piece at a time; encodeInto
// never splits a surrogate pair, so the rest of the string goes on where it
// stopped.
export function updateFromString(context, text) {
  reserve(work + pieceBytes);
  let rest = text;
  while (rest.length > 0) {
    const { read, written } = encoder.encodeInto(
      rest,
      heap.subarray(work, work + pieceBytes),
    );
    wasm.pmd5_js_update(context, work, written);
    rest = rest.slice(read);
  }
}

// Feeds data, a string or bytes of our own (bytesOf), to a context.
export function update(context, data) {
  if (typeof data === "string") {
    updateFromString(context, data);
  } else {
    updateFromBytes(context, data);
  }
}

// One digest of data (a string or bytes of our own) into `out` at `at`: in
// one call when it fits the work area, else fed in pieces.
export function digestInto(data, parameter, out, at) {
  if (typeof data === "string") {
    if (data.length * 3 <= pieceBytes) {
      reserve(work + data.length * 3);
      const { written } = encoder.encodeInto(data, heap.subarray(work));
      wasm.pmd5_js_digest(work, written, parameter, digestOut);
      out.set(heap.subarray(digestOut, digestOut + 16), at);
      return;
    }
  } else if (data.length <= pieceBytes) {
    reserve(work + data.length);
    heap.set(data, work);
    wasm.pmd5_js_digest(work, data.length, parameter, digestOut);
    out.set(heap.subarray(digestOut, digestOut + 16), at);
    return;
  }
  wasm.pmd5_js_init(oneShotContext, parameter);
  update(oneShotContext, data);
  wasm.pmd5_js_digest_so_far(oneShotContext, digestOut);
  out.set(heap.subarray(digestOut, digestOut + 16), at);
}

/**
 * The digest of data under parameter: 16 bytes.
 */
export function digest(data, parameter = 0) {
  refuseInBatch();
  const p = parameterOf(parameter, "parameter");
  // The common case at the cost of one allocation: a short Uint8Array.
  if (data instanceof Uint8Array) {
    const length = viewLength(data);
    if (length <= pieceBytes) {
      reserve(work + length);
      heap.set(data, work);
      wasm.pmd5_js_digest(work, length, p, digestOut);
      return heap.slice(digestOut, digestOut + 16);
    }
  }
  const out = new Uint8Array(16);
  digestInto(typeof data === "string" ? data : bytesOf(data, "data"), p, out, 0);
  return out;
}

/** The digest as 32 lowercase hexadecimal digits. */
export function hexdigest(data, parameter = 0) {
  return hexOf(digest(data, parameter), 0);
}
