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

declare const madeValue: unique symbol;

/**
 * A value made by decimal(), date(), timestamp(), time() or uuid(): frozen,
 * checked when made, and known to digestRow by a private field that no
 * other object carries. String(value) and JSON.stringify give the text (or
 * the number or bigint, as String writes it) it was made from.
 */
export interface MadeValue<Type extends string> {
  readonly type: Type;
  toString(): string;
  toJSON(): string;
  readonly [madeValue]: Type;
}
export type Decimal = MadeValue<"decimal">;
export type DateValue = MadeValue<"date">;
export type Timestamp = MadeValue<"timestamp">;
export type TimeOfDay = MadeValue<"time">;
export type Uuid = MadeValue<"uuid">;

/**
 * A decimal: a string, [+-]digits[.digits][(e|E)[+-]digits] or NaN,
 * Infinity, -Infinity (any case), as PostgreSQL's numeric and Python's
 * Decimal write it; a number, read as String(n), its shortest round trip
 * (NaN and ±Infinity as the decimal's); or a bigint. Its scale is not part
 * of its value: "19.90" and 19.9 digest alike, and an integral one in int64
 * ("42.00") as that integer. A malformed text is a RangeError.
 */
export function decimal(value: string | number | bigint): Decimal;

/**
 * A calendar day from its ISO text, YYYY-MM-DD (a signed year of more
 * digits, PostgreSQL's "infinity" and "-infinity" too). A malformed text or
 * a day that does not exist is a RangeError.
 */
export function date(text: string): DateValue;

/**
 * A timestamp from its ISO text, a date then 'T' or ' ' and
 * HH:MM[:SS[.fraction to nanoseconds]], then an optional Z or ±HH[:MM]:
 * with a zone, the instant in UTC; without one, the wall-clock reading
 * taken as UTC. Or from a bigint of nanoseconds since 1970-01-01T00:00:00Z.
 * For milliseconds, give digestRow a Date.
 */
export function timestamp(value: string | bigint): Timestamp;

/** A time of day from HH:MM[:SS[.fraction]], 00:00 to 24:00:00, without a zone. */
export function time(text: string): TimeOfDay;

/** A UUID from 8-4-4-4-12 hexadecimal digits, or 32 without dashes, any case, optionally in braces. */
export function uuid(text: string): Uuid;

/**
 * A value of a row: null is NULL; a number follows the float rules (an
 * integral number within 64 bits, 3 or -0 as well, is that integer); a
 * bigint is a 64-bit integer (outside -2^63..2^63-1 a RangeError); a
 * boolean is the integer 0 or 1; a string is its UTF-8 as TextEncoder
 * encodes it; a Uint8Array or an ArrayBuffer is bytes; a Date is the
 * timestamp of its milliseconds (an invalid Date is a TypeError); an Array
 * is a list of values, nested at most 100 deep; and the made values are
 * their types. Anything else (undefined included) is a TypeError naming
 * where it is (values[2][0]).
 */
export type RowValue =
  | null
  | number
  | bigint
  | boolean
  | string
  | Uint8Array
  | ArrayBuffer
  | SharedArrayBuffer
  | Date
  | Decimal
  | DateValue
  | Timestamp
  | TimeOfDay
  | Uuid
  | readonly RowValue[];

/** The row digest of values under parameter: 16 bytes. */
export function digestRow(
  values: readonly RowValue[],
  parameter?: Parameter,
): Uint8Array;

/** The row digest as 32 lowercase hexadecimal digits. */
export function hexdigestRow(
  values: readonly RowValue[],
  parameter?: Parameter,
): string;

/**
 * The fingerprint of digests laid out one after another, 16 bytes each (row
 * digests, or partial fingerprints): their sum as unsigned 128-bit
 * big-endian integers modulo 2^128, 16 bytes. No digests give 16 zero
 * bytes; a length that is not a multiple of 16 is a RangeError.
 */
export function fingerprint(
  digests: Uint8Array | ArrayBuffer | SharedArrayBuffer | ArrayBufferView,
): Uint8Array;

/**
 * The bucket of a 16-byte digest among n: its first 8 bytes as an unsigned
 * 64-bit big-endian integer, modulo n. n is from 1 to 2^63-1: a number (a
 * safe integer) gives a number, a bigint a bigint; outside, a RangeError.
 */
export function bucket(digest: Uint8Array | ArrayBuffer | ArrayBufferView, n: number): number;
export function bucket(digest: Uint8Array | ArrayBuffer | ArrayBufferView, n: bigint): bigint;

/** What digestBlob reports as it reads: bytes so far of total. */
export interface BlobProgress {
  bytes: number;
  total: number;
}

export interface DigestBlobOptions {
  /** Called at most every 50 ms while the Blob is read, and once at the end. */
  onProgress?: (progress: BlobProgress) => void;
  /** Aborting rejects with the signal's reason and cancels the read. */
  signal?: AbortSignal;
  /**
   * Read the Blob as slices of this many bytes (1 to 2^30) with
   * arrayBuffer() rather than through its stream().
   */
  chunkSize?: number;
}

/**
 * The digest of a Blob or File under parameter, read a chunk at a time
 * (any size: the length is counted in 64 bits).
 */
export function digestBlob(
  blob: Blob,
  parameter?: Parameter,
  options?: DigestBlobOptions,
): Promise<Uint8Array>;

/** What digestFiles reports: bytes and files done and in total. */
export interface FilesProgress {
  bytes: number;
  totalBytes: number;
  files: number;
  totalFiles: number;
}

/** The error of a file that could not be read; its message names it. */
export class FileReadError extends Error {
  readonly name: "FileReadError";
  /** Its place in the files given. */
  readonly index: number;
  /** The File, Blob or path as given. */
  readonly file: Blob | string;
  /** What went wrong, without the file's name. */
  readonly reason: string;
}

export interface DigestFilesOptions {
  /**
   * How many workers, never more than there are large files and batches
   * of small ones. By default up to navigator.hardwareConcurrency in
   * browsers, os.availableParallelism() in Node: one for each file over
   * 1 MiB and one for each 8 MiB of smaller ones.
   */
  workers?: number;
  /** Called at most every 50 ms, and once at the end. */
  onProgress?: (progress: FilesProgress) => void;
  /** Called as each file is done, in the order they finish. */
  onFile?: (file: { index: number; digest: Uint8Array | null; error: FileReadError | null }) => void;
  /** Aborting terminates every worker and rejects with the signal's reason. */
  signal?: AbortSignal;
  /**
   * "reject" (the default): a file that cannot be read rejects the call
   * with its FileReadError, once every worker is gone. "keep": its
   * FileReadError takes its place in the results, and the rest go on.
   */
  errors?: "reject" | "keep";
}

/**
 * The digests of files (File or Blob objects, or in Node paths) under
 * parameter, on a pool of Web Workers or worker_threads, in input order.
 * Files up to 1 MiB go many at once on one worker's lanes; larger ones are
 * streamed each on its own.
 */
export function digestFiles<E extends "reject" | "keep" = "reject">(
  files: Iterable<Blob | string>,
  parameter?: Parameter,
  options?: DigestFilesOptions & { errors?: E },
): Promise<E extends "keep" ? (Uint8Array | FileReadError)[] : Uint8Array[]>;

/** One file line of a list as parseSumList reads it. */
export interface SumListEntry {
  /** The name, unescaped, decoded from UTF-8 (bad bytes as U+FFFD). */
  name: string;
  /** The name's bytes as they stand in the list, unescaped. */
  nameBytes: Uint8Array;
  digest: Uint8Array;
  /** 32 lowercase hex digits. */
  hexdigest: string;
  /** The tag's parameter (MD5 is 0), or for untagged lines the one given. */
  parameter: number;
  tagged: boolean;
  /** Its line number, from 1. */
  line: number;
}

export interface SumList {
  files: SumListEntry[];
  /** PMD5-TREE lines: a folder and its tree digest. */
  trees: SumListEntry[];
  /** Lines that are none of the forms (empty lines and # comments are skipped). */
  malformed: { line: number; text: string }[];
}

/**
 * Reads a list as pmd5sum -c reads it: md5sum's "DIGEST  NAME" (or
 * " *NAME"), the BSD tagged "MD5 (NAME) = DIGEST", "PMD5-xxxxxxxx (NAME) =
 * DIGEST" and "PMD5-TREE-xxxxxxxx (DIR) = DIGEST", names escaped as md5sum
 * escapes them. Untagged lines take parameter.
 */
export function parseSumList(
  text: string | Uint8Array | ArrayBuffer | ArrayBufferView,
  parameter?: Parameter,
): SumList;

export interface FormatSumListOptions {
  /** MD5 (NAME) = DIGEST, or PMD5-xxxxxxxx (NAME) = DIGEST; default untagged. */
  tag?: boolean;
  /** '*' before untagged names (md5sum -b). */
  binary?: boolean;
  /** The parameter a tagged line names, unless an entry names its own. */
  parameter?: Parameter;
  /** End lines with NUL and leave names unescaped (md5sum -z). */
  zero?: boolean;
  /** Give the list as bytes, for names that are not UTF-8. */
  bytes?: boolean;
}

export interface SumListLine {
  /** A string, written as UTF-8, or the name's bytes. */
  name: string | Uint8Array;
  /** 16 bytes or 32 hex digits. */
  digest: Uint8Array | string;
  parameter?: Parameter;
  /** A PMD5-TREE line for a folder. */
  tree?: boolean;
}

/** Writes one list line per entry, as pmd5sum writes them. */
export function formatSumList(
  entries: Iterable<SumListLine>,
  options: FormatSumListOptions & { bytes: true },
): Uint8Array;
export function formatSumList(
  entries: Iterable<SumListLine>,
  options?: FormatSumListOptions,
): string;

/**
 * The tree digest of a folder, exactly as pmd5sum --tree gives it, from its
 * files' paths relative to it ("a/b.txt", no leading "./"; strings or,
 * for names that are not UTF-8, bytes) and their digests under the same
 * parameter, in any order.
 */
export function treeDigest(
  entries: Iterable<
    | readonly [string | Uint8Array, Uint8Array | string]
    | { path: string | Uint8Array; digest: Uint8Array | string }
  >,
  parameter?: Parameter,
): Uint8Array;

/** Orders names by their UTF-8 bytes, as pmd5sum orders paths. */
export function compareNames(a: string, b: string): number;

/**
 * Reads a parameter as the tools do (C's "%x": white space, a sign, 0x,
 * hex digits up to the first other character); a RangeError when the text
 * holds no hex number.
 */
export function parseParameter(text: string): number;

export type AuditStatus = "OK" | "FAILED" | "MISSING" | "NEW" | "MOVED";

/**
 * The files found ({ name, hexdigest, parameter }) against those listed
 * (parseSumList's files), as pmd5sum --audit gives them: one result per
 * path in the byte order of its name, a MOVED one naming where it was.
 */
export function auditSumList(
  listed: Iterable<{ name: string; hexdigest: string; parameter?: number }>,
  found: Iterable<{ name: string; hexdigest: string; parameter?: number }>,
): {
  results: { name: string; status: AuditStatus; from?: string }[];
  counts: Record<AuditStatus, number>;
};
