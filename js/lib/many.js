// digestMany and hexdigestMany: many texts, each a string or bytes, laid
// out a batch at a time in the work area and digested on the lanes.
import {
  bytesOf,
  describe,
  finishOutput,
  outputOf,
  parametersOf,
  refuseOverlap,
  viewBuffer,
  viewLength,
} from "./arguments.js";
import { batchLayout, digestBatch } from "./batch.js";
import { digestInto } from "./digest.js";
import {
  batchBytes,
  batchTexts,
  guarded,
  heap,
  heap32,
  hexOf,
  reserve,
} from "./memory.js";

const encoder = new TextEncoder();

/**
 * The digests of many texts, digest i at 16 * i of one Uint8Array.
 */
export function digestMany(texts, parameter = 0, into = undefined) {
  return guarded(() => digestManyNow(texts, parameter, into));
}

function digestManyNow(texts, parameter, into) {
  if (!Array.isArray(texts)) {
    throw new TypeError(`texts must be an array, not ${describe(texts)}`);
  }
  const count = texts.length;
  const { one, each } = parametersOf(parameter, count, "parameter");
  const output = outputOf(into, count, "into");
  const out = output.out;
  const layout = batchLayout(Math.min(count, batchTexts));
  const endsAt = layout.ends >> 2;
  reserve(layout.bytes);
  let first = 0; // the batch's first text
  let size = 0; // its bytes so far
  const flush = (next) => {
    if (next > first) {
      digestBatch(layout, first, next - first, one, each, out);
    }
    first = next;
    size = 0;
    heap32[endsAt] = 0;
  };
  heap32[endsAt] = 0;
  for (let i = 0; i < count; ++i) {
    i = layOutBytes(
      texts,
      i,
      Math.min(count, first + batchTexts),
      first,
      layout.bytes,
      endsAt,
      Math.min(batchBytes, heap.length - layout.bytes),
      output.buffer,
    );
    if (i === count) {
      break;
    }
    size = heap32[endsAt + i - first];
    if (stoppedAt === noText) {
      // The batch is full.
      flush(i);
      --i;
      continue;
    }
    const text = stoppedAt;
    stoppedAt = noText;
    let bytes = null;
    let room;
    if (typeof text === "string") {
      room = text.length * 3;
    } else {
      bytes = bytesOf(text, `texts[${i}]`);
      refuseOverlap(output, bytes, `texts[${i}]`);
      room = bytes.length;
    }
    if (size + room > batchBytes) {
      flush(i);
    }
    if (room > batchBytes) {
      // Too long for a batch: alone, in pieces.
      digestInto(bytes ?? text, each === null ? one : each[i], out, 16 * i);
      // That used the work area: the next batch starts afresh.
      first = i + 1;
      size = 0;
      heap32[endsAt] = 0;
      continue;
    }
    if (size + room > heap.length - layout.bytes) {
      reserve(layout.bytes + Math.min(batchBytes, 2 * (size + room)));
    }
    const at = layout.bytes + size;
    if (bytes === null) {
      size += encoder.encodeInto(text, heap.subarray(at, at + room)).written;
    } else {
      heap.set(bytes, at);
      size += room;
    }
    heap32[endsAt + i - first + 1] = size;
  }
  flush(count);
  return finishOutput(output);
}

// The text layOutBytes read and left for the caller, or noText when it
// stopped at the batch's end without reading one: each text is read once.
const noText = Symbol("no text");
let stoppedAt = noText;

// digestMany's common case, kept apart so that it stays small and fast:
// lays out texts[i], texts[i + 1] ... up to texts[last - 1] in the batch
// that began with texts[first], while they are Uint8Arrays apart from the
// output whose bytes fit in `room`. The batch's bytes so far are its last
// end; returns the first text not laid out, which the caller takes the
// slow way from stoppedAt.
function layOutBytes(texts, i, last, first, bytesAt, endsAt, room, intoBuffer) {
  const bytes = heap;
  const ends = heap32;
  let size = ends[endsAt + i - first];
  for (; i < last; ++i) {
    const text = texts[i];
    if (
      !(text instanceof Uint8Array) ||
      (intoBuffer !== null && viewBuffer(text) === intoBuffer)
    ) {
      stoppedAt = text;
      return i;
    }
    const length = viewLength(text);
    if (length > room - size) {
      stoppedAt = text;
      return i;
    }
    bytes.set(text, bytesAt + size);
    size += length;
    ends[endsAt + i - first + 1] = size;
  }
  stoppedAt = noText;
  return i;
}

/** The digests of many texts as strings of 32 hexadecimal digits. */
export function hexdigestMany(texts, parameter = 0) {
  const digests = digestMany(texts, parameter);
  const hex = new Array(digests.length / 16);
  for (let i = 0; i < hex.length; ++i) {
    hex[i] = hexOf(digests, 16 * i);
  }
  return hex;
}
