// Reading the caller's arguments. Each is read once, through the engine's
// own getters rather than the properties an object may override (a typed
// array may carry its own `length` or `buffer`), and what is read is what
// is checked and used.
const uncurry = (f) => Function.prototype.call.bind(f);
const getter = (prototype, name) =>
  uncurry(Object.getOwnPropertyDescriptor(prototype, name).get);
const TypedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);

export const viewBuffer = getter(TypedArrayPrototype, "buffer");
export const viewByteOffset = getter(TypedArrayPrototype, "byteOffset");
export const viewByteLength = getter(TypedArrayPrototype, "byteLength");
export const viewLength = getter(TypedArrayPrototype, "length");
const dataViewBuffer = getter(DataView.prototype, "buffer");
const dataViewByteOffset = getter(DataView.prototype, "byteOffset");
const dataViewByteLength = getter(DataView.prototype, "byteLength");
const arrayBufferByteLength = getter(ArrayBuffer.prototype, "byteLength");
const sharedByteLength =
  typeof SharedArrayBuffer === "undefined"
    ? null
    : getter(SharedArrayBuffer.prototype, "byteLength");

const maxParameter = 0xffffffff;
const parameterRange = "an integer from 0 to 2^32-1 (4294967295)";

export function parameterOf(value, name) {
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

// The name of a value's type for a message; reads nothing the caller
// defined.
export function describe(value) {
  if (value === null) {
    return "null";
  }
  if (typeof value === "object" || typeof value === "function") {
    if (Array.isArray(value)) {
      return "Array";
    }
    return Object.prototype.toString.call(value).slice(8, -1);
  }
  return typeof value;
}

export function isSharedArrayBuffer(value) {
  return sharedByteLength !== null && value instanceof SharedArrayBuffer;
}

export function isArrayBuffer(value) {
  return value instanceof ArrayBuffer || isSharedArrayBuffer(value);
}

export function isTypedArray(value) {
  return ArrayBuffer.isView(value) && !(value instanceof DataView);
}

function bufferByteLength(buffer) {
  return buffer instanceof ArrayBuffer
    ? arrayBufferByteLength(buffer)
    : sharedByteLength(buffer);
}

// A Uint8Array of our own over the bytes of a Uint8Array, an ArrayBuffer or
// any other ArrayBufferView, fixed at their extent now: should the buffer
// shrink or be detached later, using it throws rather than reads less.
// Returns null for anything else.
export function ownView(value) {
  if (ArrayBuffer.isView(value)) {
    if (value instanceof DataView) {
      return new Uint8Array(
        dataViewBuffer(value),
        dataViewByteOffset(value),
        dataViewByteLength(value),
      );
    }
    return new Uint8Array(
      viewBuffer(value),
      viewByteOffset(value),
      viewByteLength(value),
    );
  }
  if (isArrayBuffer(value)) {
    return new Uint8Array(value, 0, bufferByteLength(value));
  }
  return null;
}

// The bytes of data for a function that also takes strings, which are
// encoded where they are copied.
export function bytesOf(value, name) {
  const view = ownView(value);
  if (view === null) {
    throw new TypeError(
      `${name} must be a string, an ArrayBuffer or an ArrayBufferView such as a Uint8Array, not ${describe(value)}`,
    );
  }
  return view;
}

// Per-text parameters: one for all (`each` null), or an array or typed
// array of one per text, every one read and checked now, before anything
// that relies on them, into a Uint32Array of our own.
export function parametersOf(parameter, count, name) {
  if (Array.isArray(parameter) || isTypedArray(parameter)) {
    const length = Array.isArray(parameter)
      ? parameter.length
      : viewLength(parameter);
    if (length !== count) {
      throw new RangeError(
        `${name} holds ${length} parameters for ${count} texts; give one per text, or one for all`,
      );
    }
    const each = new Uint32Array(count);
    for (let i = 0; i < count; ++i) {
      each[i] = parameterOf(parameter[i], `${name}[${i}]`);
    }
    return { one: 0, each };
  }
  return { one: parameterOf(parameter, name), each: null };
}

// The output array of digestMany and digestColumn, and where its bytes lie,
// so that inputs that share them are refused: a batch's digests are written
// before the next batch's inputs are read, so an input inside the output
// would be digested after part of it was overwritten. Into a
// SharedArrayBuffer, which other objects and threads may view too, the
// digests are written at the end, from an array of our own.
export function outputOf(into, count, name) {
  if (into === undefined) {
    const out = new Uint8Array(16 * count);
    return { out, result: out, buffer: null, start: 0, end: 0 };
  }
  if (!(into instanceof Uint8Array)) {
    throw new TypeError(`${name} must be a Uint8Array, not ${describe(into)}`);
  }
  const length = viewLength(into);
  if (length < 16 * count) {
    throw new RangeError(
      `${name} holds ${length} bytes; ${count} digests need ${16 * count}`,
    );
  }
  const buffer = viewBuffer(into);
  const start = viewByteOffset(into);
  const out = isSharedArrayBuffer(buffer) ? new Uint8Array(16 * count) : into;
  return { out, result: into, buffer, start, end: start + length };
}

// The output's array once every digest is in `out`.
export function finishOutput(output) {
  if (output.out !== output.result) {
    output.result.set(output.out);
  }
  return output.result;
}

// Throws when the input view (a typed array or DataView of our own making,
// or the caller's) shares bytes with the output.
export function refuseOverlap(output, view, name) {
  if (
    output.buffer !== null &&
    viewBuffer(view) === output.buffer &&
    viewByteLength(view) > 0
  ) {
    const start = viewByteOffset(view);
    if (start < output.end && output.start < start + viewByteLength(view)) {
      throw new RangeError(
        `${name} shares memory with into: give into memory of its own`,
      );
    }
  }
}

/** An error as "Name: message", to send between threads. */
export const errorText = (error) =>
  error instanceof Error ? `${error.name}: ${error.message}` : String(error);
