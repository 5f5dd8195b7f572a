// pmd5 for JavaScript: MD5 (RFC 1321) whose chaining words start from the
// standard values offset by a 32-bit parameter; parameter 0 is plain MD5.
// The digest runs in WebAssembly, many texts at once on SIMD128 lanes.
//
// The module's memory above `free` is laid out here, the same for every
// call (JavaScript runs one call at a time):
//
//   free + 0      the context of the createHash object last used
//   free + 128    the context of a one-shot digest fed in pieces
//   free + 256    one digest's result
//   free + 512    the work area: a piece of a stream, or a batch of texts
//                 (their digests, parameters, ends and bytes)
//
// The work area grows as a batch needs, up to a fixed size, so that the
// memory stays a few MiB whatever is digested: longer inputs go through
// it in pieces.
import { wasm } from "./lib/module.js";

const memory = wasm.memory;
const free = wasm.pmd5_js_free_memory();
const contextSize = wasm.pmd5_js_context_size();
const hashContext = free;
const oneShotContext = free + 128;
const digestOut = free + 256;
const work = free + 512;

// A piece of a stream, and the most bytes a batch of texts holds.
const pieceBytes = 1 << 20;
const batchBytes = 4 << 20;
// The most texts a batch holds: their digests, parameters and ends take
// 24 bytes each.
const batchTexts = 16384;

let heap = new Uint8Array(memory.buffer);
let heap32 = new Uint32Array(memory.buffer);

// Makes [0, end) of the memory usable. Only this grows the memory (the
// module has no heap), and growing replaces its buffer, so the views are
// made again here.
function reserve(end) {
  if (end > heap.length) {
    memory.grow(Math.ceil((end - heap.length) / 65536));
    heap = new Uint8Array(memory.buffer);
    heap32 = new Uint32Array(memory.buffer);
  }
}

const encoder = new TextEncoder();
const maxParameter = 0xffffffff;
const parameterRange = "an integer from 0 to 2^32-1 (4294967295)";

function parameterOf(value, name) {
  if (typeof value === "number") {
    if (Number.isInteger(value) && value >= 0 && value <= maxParameter) {
      return value;
    }
    throw new RangeError(`${name} must be ${parameterRange}, not ${value}`);
  }
  if (typeof value === "bigint") {
    if (value >= 0n && value <= BigInt(maxParameter)) {
      return Number(value);
    }
    throw new RangeError(`${name} must be ${parameterRange}, not ${value}n`);
  }
  throw new TypeError(
    `${name} must be ${parameterRange}, as a number or a BigInt, not ${describe(value)}`,
  );
}

function describe(value) {
  if (value === null) {
    return "null";
  }
  if (typeof value === "object" || typeof value === "function") {
    return value.constructor?.name ?? typeof value;
  }
  return typeof value;
}

function isArrayBuffer(value) {
  return (
    value instanceof ArrayBuffer ||
    (typeof SharedArrayBuffer !== "undefined" &&
      value instanceof SharedArrayBuffer)
  );
}

// The bytes of a Uint8Array, an ArrayBuffer or any other ArrayBufferView;
// strings are encoded where they are copied.
function bytesOf(value, name) {
  if (value instanceof Uint8Array) {
    return value;
  }
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  if (isArrayBuffer(value)) {
    return new Uint8Array(value);
  }
  throw new TypeError(
    `${name} must be a string, an ArrayBuffer or an ArrayBufferView such as a Uint8Array, not ${describe(value)}`,
  );
}

// Per-text parameters: an array or typed array of one per text, or null
// when one parameter serves all.
function parametersOf(parameter, count, name) {
  if (Array.isArray(parameter) || (ArrayBuffer.isView(parameter) && !(parameter instanceof DataView))) {
    if (parameter.length !== count) {
      throw new RangeError(
        `${name} holds ${parameter.length} parameters for ${count} texts; give one per text, or one for all`,
      );
    }
    return { one: 0, each: parameter };
  }
  return { one: parameterOf(parameter, name), each: null };
}

function eachParameter(each, i, name) {
  return parameterOf(each[i], `${name}[${i}]`);
}

// Feeds bytes to the context at `context` through the work area, a piece
// at a time.
function updateFromBytes(context, bytes) {
  reserve(work + Math.min(bytes.length, pieceBytes));
  for (let at = 0; at < bytes.length; at += pieceBytes) {
    const piece = bytes.subarray(at, at + pieceBytes);
    heap.set(piece, work);
    wasm.pmd5_js_update(context, work, piece.length);
  }
}

// The same for a string, encoded as UTF-8 a piece at a time; encodeInto
// never splits a surrogate pair, so the rest of the string goes on where it
// stopped.
function updateFromString(context, text) {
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

function update(context, data, name) {
  if (typeof data === "string") {
    updateFromString(context, data);
  } else {
    updateFromBytes(context, bytesOf(data, name));
  }
}

// One digest of data into `out` at `at`: in one call when it fits the work
// area, else fed in pieces.
function digestInto(data, parameter, out, at, name) {
  if (typeof data === "string") {
    if (data.length * 3 <= pieceBytes) {
      reserve(work + data.length * 3);
      const { written } = encoder.encodeInto(data, heap.subarray(work));
      wasm.pmd5_js_digest(work, written, parameter, digestOut);
      out.set(heap.subarray(digestOut, digestOut + 16), at);
      return;
    }
  } else {
    const bytes = bytesOf(data, name);
    if (bytes.length <= pieceBytes) {
      reserve(work + bytes.length);
      heap.set(bytes, work);
      wasm.pmd5_js_digest(work, bytes.length, parameter, digestOut);
      out.set(heap.subarray(digestOut, digestOut + 16), at);
      return;
    }
  }
  wasm.pmd5_js_init(oneShotContext, parameter);
  update(oneShotContext, data, name);
  wasm.pmd5_js_digest_so_far(oneShotContext, digestOut);
  out.set(heap.subarray(digestOut, digestOut + 16), at);
}

// digestMany and digestColumn read the caller's arrays while a batch is
// half laid out in the work area: a getter among them that called pmd5
// again would overwrite it and corrupt the digests, so such a call throws.
let inBatch = false;

function refuseInBatch() {
  if (inBatch) {
    throw new Error(
      "pmd5 was called from inside digestMany or digestColumn (by a getter of their arguments)",
    );
  }
}

function guarded(run) {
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

function hexOf(bytes, at) {
  let hex = "";
  for (let i = at; i < at + 16; ++i) {
    hex += hexOfByte[bytes[i]];
  }
  return hex;
}

/**
 * The digest of data under parameter: 16 bytes.
 */
export function digest(data, parameter = 0) {
  refuseInBatch();
  const p = parameterOf(parameter, "parameter");
  // The common case at the cost of one allocation: a short Uint8Array.
  if (data instanceof Uint8Array && data.length <= pieceBytes) {
    reserve(work + data.length);
    heap.set(data, work);
    wasm.pmd5_js_digest(work, data.length, p, digestOut);
    return heap.slice(digestOut, digestOut + 16);
  }
  const out = new Uint8Array(16);
  digestInto(data, p, out, 0, "data");
  return out;
}

/** The digest as 32 lowercase hexadecimal digits. */
export function hexdigest(data, parameter = 0) {
  return hexOf(digest(data, parameter), 0);
}

// The createHash object whose context is in the module's memory at
// hashContext; every other keeps its context's bytes on the JavaScript
// side, so that nothing in the module's memory is ever left to free.
let resident = null;

// The context's bytes as 32-bit words, moved without allocating.
const contextWords = contextSize / 4;
const hashContextWord = hashContext / 4;

class Hash {
  #parameter;
  #started = false; // whether #words holds the context
  #words = new Uint32Array(contextWords); // while another object is resident

  constructor(parameter, words) {
    this.#parameter = parameter;
    if (words !== undefined) {
      this.#words.set(words);
      this.#started = true;
    }
  }

  #leave() {
    for (let i = 0; i < contextWords; ++i) {
      this.#words[i] = heap32[hashContextWord + i];
    }
    this.#started = true;
  }

  #enter() {
    refuseInBatch();
    if (resident === this) {
      return;
    }
    if (resident !== null) {
      resident.#leave();
    }
    if (this.#started) {
      for (let i = 0; i < contextWords; ++i) {
        heap32[hashContextWord + i] = this.#words[i];
      }
    } else {
      wasm.pmd5_js_init(hashContext, this.#parameter);
    }
    resident = this;
  }

  /** Takes in more of the stream; returns this object. */
  update(data) {
    if (typeof data !== "string") {
      data = bytesOf(data, "data");
    }
    this.#enter();
    update(hashContext, data, "data");
    return this;
  }

  /** The digest of everything taken in so far; the stream may go on. */
  digest() {
    this.#enter();
    wasm.pmd5_js_digest_so_far(hashContext, digestOut);
    return heap.slice(digestOut, digestOut + 16);
  }

  hexdigest() {
    return hexOf(this.digest(), 0);
  }

  /** An independent object that goes on from the same stream. */
  copy() {
    refuseInBatch();
    if (resident === this) {
      this.#leave();
    }
    return new Hash(this.#parameter, this.#started ? this.#words : undefined);
  }
}

/**
 * A digest fed in pieces: update(data), digest(), hexdigest(), copy().
 */
export function createHash(parameter = 0) {
  return new Hash(parameterOf(parameter, "parameter"));
}

function checkInto(into, count, name) {
  if (into === undefined) {
    return new Uint8Array(16 * count);
  }
  if (!(into instanceof Uint8Array)) {
    throw new TypeError(`${name} must be a Uint8Array, not ${describe(into)}`);
  }
  if (into.length < 16 * count) {
    throw new RangeError(
      `${name} holds ${into.length} bytes; ${count} digests need ${16 * count}`,
    );
  }
  return into;
}

// The layout of a batch in the work area for up to `texts` texts.
function batchLayout(texts) {
  const digests = work;
  const parameters = digests + 16 * texts;
  const ends = parameters + 4 * texts;
  const bytes = ends + 4 * (texts + 1);
  return { digests, parameters, ends, bytes };
}

// Digests the batch laid out at `layout`, `count` texts under `one` or, with
// `each`, their own parameters, into `out` from text `first` on.
function digestBatch(layout, count, one, each, out, first) {
  wasm.pmd5_js_digest_column(
    layout.bytes,
    layout.ends,
    count,
    one,
    each === null ? 0 : layout.parameters,
    layout.digests,
  );
  out.set(heap.subarray(layout.digests, layout.digests + 16 * count), 16 * first);
}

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
  const out = checkInto(into, count, "into");
  const layout = batchLayout(Math.min(count, batchTexts));
  const endsAt = layout.ends >> 2;
  reserve(layout.bytes);
  let first = 0; // the batch's first text
  let size = 0; // its bytes so far
  const flush = (next) => {
    const batch = next - first;
    if (batch > 0) {
      digestBatch(layout, batch, one, each, out, first);
    }
    first = next;
    size = 0;
    heap32[endsAt] = 0;
  };
  heap32[endsAt] = 0;
  for (let i = 0; i < count; ++i) {
    if (each === null) {
      i = layOutBytes(
        texts,
        i,
        Math.min(count, first + batchTexts),
        first,
        layout.bytes,
        endsAt,
        Math.min(batchBytes, heap.length - layout.bytes),
      );
      size = heap32[endsAt + i - first];
      if (i === count) {
        break;
      }
    }
    const text = texts[i];
    let bytes;
    let room;
    if (typeof text === "string") {
      room = text.length * 3;
    } else {
      bytes = text instanceof Uint8Array ? text : bytesOf(text, `texts[${i}]`);
      room = bytes.length;
    }
    if (i - first === batchTexts || size + room > batchBytes) {
      flush(i);
    }
    if (room > batchBytes) {
      // Too long for a batch: alone, in pieces.
      const p = each === null ? one : eachParameter(each, i, "parameter");
      digestInto(bytes ?? text, p, out, 16 * i, `texts[${i}]`);
      // That used the work area: the next batch starts afresh.
      first = i + 1;
      heap32[endsAt] = 0;
      continue;
    }
    if (size + room > heap.length - layout.bytes) {
      reserve(layout.bytes + Math.min(batchBytes, 2 * (size + room)));
    }
    const at = layout.bytes + size;
    if (bytes === undefined) {
      size += encoder.encodeInto(text, heap.subarray(at, at + room)).written;
    } else {
      heap.set(bytes, at);
      size += room;
    }
    heap32[endsAt + i - first + 1] = size;
    if (each !== null) {
      heap32[(layout.parameters >> 2) + i - first] = eachParameter(
        each,
        i,
        "parameter",
      );
    }
  }
  flush(count);
  return out;
}

// digestMany's common case, kept apart so that it stays small and fast:
// lays out texts[i], texts[i + 1] ... up to texts[last - 1] in the batch
// that began with texts[first], while they are Uint8Arrays whose bytes fit
// in `room`. The batch's bytes so far are its last end; returns the first
// text not laid out, which the caller takes the slow way.
function layOutBytes(texts, i, last, first, bytesAt, endsAt, room) {
  const bytes = heap;
  const ends = heap32;
  let size = ends[endsAt + i - first];
  for (; i < last; ++i) {
    const text = texts[i];
    if (!(text instanceof Uint8Array)) {
      break;
    }
    const length = text.length;
    if (length > room - size) {
      break;
    }
    bytes.set(text, bytesAt + size);
    size += length;
    ends[endsAt + i - first + 1] = size;
  }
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

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Reads offsets[i] as a number, whichever of the three types it is.
function offsetReader(offsets) {
  if (offsets instanceof Int32Array || offsets instanceof Uint32Array) {
    return (i) => offsets[i];
  }
  if (offsets instanceof BigInt64Array) {
    // Two 32-bit halves read without making a BigInt per value.
    const halves = new Int32Array(
      offsets.buffer,
      offsets.byteOffset,
      2 * offsets.length,
    );
    const low = littleEndian ? 0 : 1;
    return (i) => halves[2 * i + 1 - low] * 4294967296 + (halves[2 * i + low] >>> 0);
  }
  throw new TypeError(
    `offsets must be an Int32Array, a Uint32Array or a BigInt64Array, not ${describe(offsets)}`,
  );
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
  const bytes = bytesOf(data, "data");
  const offsetAt = offsetReader(offsets);
  if (offsets.length === 0) {
    throw new RangeError("offsets must hold n + 1 values for n keys, at least one");
  }
  const count = offsets.length - 1;
  const { one, each } = parametersOf(parameter, count, "parameter");
  const out = checkInto(into, count, "into");
  const layout = batchLayout(Math.min(count, batchTexts));
  const endsAt = layout.ends >> 2;
  const parametersAt = layout.parameters >> 2;
  const bad = (i, value, previous) =>
    new RangeError(
      `offsets[${i}] is ${value}: offsets must not decrease (offsets[${i - 1}] is ${previous}) and must lie within data's ${bytes.length} bytes`,
    );
  let start = offsetAt(0);
  if (!(start >= 0 && start <= bytes.length)) {
    throw new RangeError(
      `offsets[0] is ${start}: offsets must lie within data's ${bytes.length} bytes`,
    );
  }
  reserve(layout.bytes);
  let first = 0;
  while (first < count) {
    // Takes keys into the batch while their bytes fit.
    let end = start;
    let batch = 0;
    heap32[endsAt] = 0;
    while (first + batch < count && batch < batchTexts) {
      const i = first + batch + 1;
      const next = offsetAt(i);
      if (!(next >= end && next <= bytes.length)) {
        throw bad(i, next, end);
      }
      if (next - start > batchBytes) {
        break;
      }
      end = next;
      heap32[endsAt + batch + 1] = end - start;
      ++batch;
    }
    if (batch === 0) {
      // One key too long for a batch: alone, in pieces.
      const next = offsetAt(first + 1);
      const p = each === null ? one : eachParameter(each, first, "parameter");
      digestInto(bytes.subarray(start, next), p, out, 16 * first, "data");
      start = next;
      ++first;
      continue;
    }
    if (each !== null) {
      for (let j = 0; j < batch; ++j) {
        heap32[parametersAt + j] = eachParameter(each, first + j, "parameter");
      }
    }
    reserve(layout.bytes + (end - start));
    heap.set(bytes.subarray(start, end), layout.bytes);
    digestBatch(layout, batch, one, each, out, first);
    first += batch;
    start = end;
  }
  return out;
}
