// digestColumn: the keys of a column in Apache Arrow's offsets layout,
// taken a batch at a time. The offsets are copied a batch at a time into
// an array of our own and checked there, so that offsets in a
// SharedArrayBuffer that another thread rewrites are never read twice.
import {
  bytesOf,
  describe,
  finishOutput,
  isArrayBuffer,
  isSharedArrayBuffer,
  outputOf,
  parametersOf,
  refuseOverlap,
  viewBuffer,
  viewByteOffset,
  viewLength,
} from "./arguments.js";
import { batchLayout, digestBatch } from "./batch.js";
import { digestInto } from "./digest.js";
import { batchBytes, batchTexts, guarded, heap, heap32, reserve } from "./memory.js";

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// The type of offsets, one of the three accepted.
function offsetsType(offsets) {
  for (const type of [Int32Array, Uint32Array, BigInt64Array]) {
    if (offsets instanceof type) {
      return type;
    }
  }
  throw new TypeError(
    `offsets must be an Int32Array, a Uint32Array or a BigInt64Array, not ${describe(offsets)}`,
  );
}

// Reads chunk[j] as a number, whichever of the three types it is.
function offsetReader(chunk) {
  if (!(chunk instanceof BigInt64Array)) {
    return (j) => chunk[j];
  }
  // Two 32-bit halves read without making a BigInt per value.
  const halves = new Int32Array(chunk.buffer, 0, 2 * chunk.length);
  const low = littleEndian ? 0 : 1;
  return (j) => halves[2 * j + 1 - low] * 4294967296 + (halves[2 * j + low] >>> 0);
}

// Copies count offsets from offsets[from] into chunk. set() copies shared
// memory byte by byte, so an offset that another thread rewrote meanwhile
// could arrive half old and half new, a value never written: from a
// SharedArrayBuffer each offset is read whole, by Atomics.load.
function copyOffsets(chunk, offsets, from, count, shared) {
  if (!shared) {
    chunk.set(offsets.subarray(from, from + count));
    return;
  }
  for (let j = 0; j < count; ++j) {
    chunk[j] = Atomics.load(offsets, from + j);
  }
}

/**
 * The digests of the keys of a column in the offsets layout (Apache
 * Arrow's binary and UTF-8 vectors): key i is data.subarray(offsets[i],
 * offsets[i + 1]).
 */
export function digestColumn(data, offsets, parameter = 0, into = undefined) {
  return guarded(() => digestColumnNow(data, offsets, parameter, into));
}

function digestColumnNow(data, offsets, parameter, into) {
  if (typeof data === "string") {
    throw new TypeError("data must be a Uint8Array of the column's bytes, not a string");
  }
  if (!ArrayBuffer.isView(data) && !isArrayBuffer(data)) {
    bytesOf(data, "data"); // throws the TypeError
  }
  const Offsets = offsetsType(offsets);
  const length = viewLength(offsets);
  if (length === 0) {
    throw new RangeError("offsets must hold n + 1 values for n keys, at least one");
  }
  const count = length - 1;
  // Parameters first: getters among them run before anything that the
  // checks below rely on is read.
  const { one, each } = parametersOf(parameter, count, "parameter");
  const bytes = bytesOf(data, "data");
  const size = bytes.length;
  const offsetsBuffer = viewBuffer(offsets);
  const offsetsView = new Offsets(offsetsBuffer, viewByteOffset(offsets), length);
  const shared = isSharedArrayBuffer(offsetsBuffer);
  const output = outputOf(into, count, "into");
  refuseOverlap(output, bytes, "data");
  refuseOverlap(output, offsetsView, "offsets");
  const out = output.out;

  const chunk = new Offsets(Math.min(count, batchTexts) + 1);
  const offsetAt = offsetReader(chunk);
  const layout = batchLayout(Math.min(count, batchTexts));
  const endsAt = layout.ends >> 2;
  copyOffsets(chunk, offsetsView, 0, 1, shared);
  let start = offsetAt(0);
  if (!(start >= 0 && start <= size)) {
    throw new RangeError(
      `offsets[0] is ${start}: offsets must lie within data's ${size} bytes`,
    );
  }
  reserve(layout.bytes);
  let first = 0;
  while (first < count) {
    // offsets[first + 1] ... of this batch, copied once and checked in the
    // copy; key first + j ends at chunk[j].
    const keys = Math.min(count - first, batchTexts);
    copyOffsets(chunk, offsetsView, first + 1, keys, shared);
    // Takes keys into the batch while their bytes fit.
    let end = start;
    let batch = 0;
    heap32[endsAt] = 0;
    for (; batch < keys; ++batch) {
      const next = offsetAt(batch);
      if (!(next >= end && next <= size)) {
        const i = first + batch + 1;
        throw new RangeError(
          `offsets[${i}] is ${next}: offsets must not decrease (offsets[${i - 1}] is ${end}) and must lie within data's ${size} bytes`,
        );
      }
      if (next - start > batchBytes) {
        break;
      }
      end = next;
      heap32[endsAt + batch + 1] = end - start;
    }
    if (batch === 0) {
      // One key too long for a batch: alone, in pieces.
      const next = offsetAt(0);
      digestInto(bytes.subarray(start, next), each === null ? one : each[first], out, 16 * first);
      start = next;
      ++first;
      continue;
    }
    reserve(layout.bytes + (end - start));
    heap.set(bytes.subarray(start, end), layout.bytes);
    digestBatch(layout, first, batch, one, each, out);
    first += batch;
    start = end;
  }
  return finishOutput(output);
}
