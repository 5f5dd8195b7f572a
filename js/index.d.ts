/**
 * pmd5: MD5 (RFC 1321) whose four chaining words start from the standard
 * values plus a 32-bit parameter times fixed multipliers; parameter 0 is
 * plain MD5. Not for security: MD5 is broken, and the parameter is no key.
 */

/**
 * What a text may be: a Uint8Array (Node's Buffer included), an
 * ArrayBuffer, any other ArrayBufferView (its bytes), or a string, encoded
 * as UTF-8 as TextEncoder does it (a lone surrogate becomes U+FFFD).
 */
export type Data = string | ArrayBuffer | SharedArrayBuffer | ArrayBufferView;

/**
 * An integer from 0 to 2^32-1, as a number or a BigInt; anything else
 * throws a RangeError or TypeError.
 */
export type Parameter = number | bigint;

/** One parameter for every text, or an array of one per text. */
export type Parameters =
  | Parameter
  | readonly Parameter[]
  | Uint32Array
  | Int32Array
  | BigUint64Array
  | BigInt64Array;

/** The digest of data under parameter: 16 bytes. */
export function digest(data: Data, parameter?: Parameter): Uint8Array;

/** The digest of data under parameter as 32 lowercase hexadecimal digits. */
export function hexdigest(data: Data, parameter?: Parameter): string;

/** A digest fed in pieces. */
export interface Hash {
  /** Takes in the next bytes of the stream; returns this object. */
  update(data: Data): this;
  /** The digest of everything taken in so far; the stream may go on. */
  digest(): Uint8Array;
  /** The same as 32 lowercase hexadecimal digits. */
  hexdigest(): string;
  /** An independent object that goes on from the same point. */
  copy(): Hash;
}

export function createHash(parameter?: Parameter): Hash;

/**
 * The digests of many texts in one Uint8Array of 16 * texts.length bytes,
 * digest i at 16 * i, computed many at once on SIMD lanes. With into, the
 * digests are written there (it needs 16 * texts.length bytes) and into is
 * returned.
 */
export function digestMany(
  texts: readonly Data[],
  parameter?: Parameters,
  into?: Uint8Array,
): Uint8Array;

/** The digests of many texts as strings of 32 lowercase hexadecimal digits. */
export function hexdigestMany(
  texts: readonly Data[],
  parameter?: Parameters,
): string[];

/**
 * The digests of a column in the offsets layout of Apache Arrow's binary
 * and UTF-8 vectors: offsets holds n + 1 values, key i is
 * data.subarray(offsets[i], offsets[i + 1]), and the result is as for
 * digestMany. Offsets that decrease or lie outside data throw a RangeError.
 */
export function digestColumn(
  data: Uint8Array | ArrayBuffer | ArrayBufferView,
  offsets: Int32Array | Uint32Array | BigInt64Array,
  parameter?: Parameters,
  into?: Uint8Array,
): Uint8Array;
