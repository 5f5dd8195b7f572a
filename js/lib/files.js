// digestFiles: many files on a pool of workers. Files up to smallBytes go
// in batches, many at once on one worker's lanes; larger ones are streamed
// each on a worker of its own. The digests come back in input order
// whatever worker finished first.
//
// A batch of Blobs is read here, as one Blob of them all, and its bytes go
// to a worker to digest: Chromium serves every read on one thread of its
// browser process, which many small files keep busy, and there one read of
// a joined Blob costs about a third less a file than a read of each; the
// reads start while the workers are still loading.
import { describe, errorText, parameterOf } from "./arguments.js";
import { callbackOf, isBlob, progressInterval, signalOf } from "./blob.js";
import { defaultWorkers, runsInNode, sizeOfPath, startWorker } from "./workers.js";

// A file up to this size is read whole, in a batch with others.
export const smallBytes = 1 << 20;
// A batch holds at most this many files and bytes; fewer when that leaves
// too few batches to keep every worker busy.
const batchFiles = 1024;
const batchMostBytes = 4 << 20;
const leastBatchBytes = 64 << 10;
// Batches for each worker: enough to even out, few enough that each read
// is long.
const batchesPerWorker = 2;
// Unless the caller says how many, a worker for each large file and for
// each smallBytesPerWorker of small ones: one worker's lanes digest small
// files many times faster than a browser reads them, and each more worker
// loads its modules through the same browser thread as the reads.
const smallBytesPerWorker = 8 << 20;
// Batches read ahead of the workers, counting those read and not yet
// given to one: the browser's reading thread is busy from about eight.
const mostReadsAhead = 8;

const now = () => (typeof performance === "undefined" ? Date.now() : performance.now());

function nameOf(file, index) {
  if (typeof file === "string") {
    return JSON.stringify(file);
  }
  const name = typeof file.name === "string" && file.name !== "" ? ` (${JSON.stringify(file.name)})` : "";
  return `files[${index}]${name}`;
}

/** The error a file that could not be read gives; it names the file. */
export class FileReadError extends Error {
  constructor(index, file, message) {
    super(`cannot read ${nameOf(file, index)}: ${message}`);
    this.name = "FileReadError";
    this.index = index;
    this.file = file;
    this.reason = message;
  }
}

function workersOf(value, fallback) {
  if (value === undefined || value === null) {
    return fallback;
  }
  if (!Number.isInteger(value) || value < 1 || value > 1024) {
    throw new RangeError(`options.workers must be an integer from 1 to 1024, not ${String(value)}`);
  }
  return value;
}

// The jobs, large files first (largest first, so that the pool's last
// minutes are not one worker alone on a big file), then batches of small
// files in input order.
function jobsOf(items, sizes, workers) {
  const large = [];
  const smallOnes = [];
  items.forEach((file, index) => {
    (sizes[index] > smallBytes ? large : smallOnes).push({ index, file });
  });
  large.sort((a, b) => sizes[b.index] - sizes[a.index] || a.index - b.index);
  const smallTotal = smallOnes.reduce((sum, { index }) => sum + sizes[index], 0);
  const target = Math.max(leastBatchBytes, Math.min(batchMostBytes, Math.ceil(smallTotal / Math.max(mostReadsAhead, batchesPerWorker * workers))));
  const jobs = large.map((entry) => ({ large: true, files: [entry], bytes: sizes[entry.index] }));
  let batch = { large: false, files: [], bytes: 0 };
  for (const entry of smallOnes) {
    batch.files.push(entry);
    batch.bytes += sizes[entry.index];
    if (batch.files.length >= batchFiles || batch.bytes >= target) {
      jobs.push(batch);
      batch = { large: false, files: [], bytes: 0 };
    }
  }
  if (batch.files.length > 0) {
    jobs.push(batch);
  }
  return jobs;
}

// The workers the files can use: one for each large file, one for each
// smallBytesPerWorker of small ones.
function workersFor(sizes) {
  const large = sizes.filter((size) => size > smallBytes).length;
  const smallTotal = sizes.reduce((sum, size) => (size > smallBytes ? sum : sum + size), 0);
  const small = sizes.length > large ? Math.ceil(Math.max(1, smallTotal) / smallBytesPerWorker) : 0;
  return large + small;
}

// A genuine Blob's size and bytes from its own slots: a subclass or an
// object that only looks like a Blob may say anything in its getters.
const blobSize = Object.getOwnPropertyDescriptor(Blob.prototype, "size").get;
const blobBytes = Blob.prototype.arrayBuffer;
function ownSize(file) {
  try {
    return blobSize.call(file);
  } catch {
    return null; // not a Blob: a worker is sent it as it is
  }
}

// A batch of Blobs, read here: { bytes, sizes, errors }, the bytes of the
// files read one after another, each one's share, and why those that could
// not be read failed (by position in the batch). The files are read as one
// Blob; when that fails (a file removed or changed since it was picked
// fails the whole read), each is read on its own, so that only the ones at
// fault fail. An empty File is read on its own too: a picked File that was
// removed before anything asked its size says 0 bytes, and a joined read
// would pass over it.
async function readBatch(files, sizes) {
  const blobs = files.map(({ file }) => file);
  try {
    const [bytes, ...empty] = await Promise.all([
      new Blob(blobs.filter((_, i) => sizes[i] > 0)).arrayBuffer(),
      ...blobs.filter((_, i) => sizes[i] === 0).map((blob) => blobBytes.call(blob)),
    ]);
    const total = sizes.reduce((sum, size) => sum + size, 0);
    if (bytes.byteLength === total && empty.every((read) => read.byteLength === 0)) {
      return { bytes, sizes, errors: [] };
    }
  } catch {
    // each on its own, below
  }
  const reads = await Promise.allSettled(blobs.map((blob) => blobBytes.call(blob)));
  const errors = [];
  const parts = reads.map((read, i) => {
    if (read.status === "fulfilled") {
      return new Uint8Array(read.value);
    }
    errors.push({ at: i, error: errorText(read.reason) });
    return new Uint8Array(0);
  });
  const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  parts.reduce((at, part) => (bytes.set(part, at), at + part.length), 0);
  return { bytes: bytes.buffer, sizes: parts.map((part) => part.length), errors };
}

/**
 * The digests of many files (Blobs or Files, or in Node paths) under one
 * parameter, on a pool of workers: a Promise of an array of 16-byte
 * Uint8Arrays in input order.
 */
export async function digestFiles(files, parameter = 0, options = {}) {
  if (files === null || files === undefined || typeof files[Symbol.iterator] !== "function") {
    throw new TypeError(`files must be an iterable of Blobs or Files, not ${describe(files)}`);
  }
  const p = parameterOf(parameter, "parameter");
  const { workers, onProgress, onFile, signal, errors } = options ?? {};
  const progress = callbackOf(onProgress, "options.onProgress");
  const fileDone = callbackOf(onFile, "options.onFile");
  const abort = signalOf(signal, "options.signal");
  if (errors !== undefined && errors !== "reject" && errors !== "keep") {
    throw new RangeError(`options.errors must be "reject" or "keep", not ${String(errors)}`);
  }
  const keep = errors === "keep";
  const items = Array.from(files);
  items.forEach((file, index) => {
    if (!isBlob(file) && !(runsInNode && typeof file === "string")) {
      throw new TypeError(
        `files[${index}] must be a Blob or File${runsInNode ? " or a path" : ""}, not ${describe(file)}`,
      );
    }
  });
  const poolSize = workersOf(workers, null);
  abort?.throwIfAborted();

  const results = new Array(items.length);
  let failure = null; // the error that ends the whole call
  const settle = (index, digest, error) => {
    if (error === undefined) {
      results[index] = digest;
    } else {
      const named = new FileReadError(index, items[index], error);
      if (!keep) {
        failure ??= named;
        return;
      }
      results[index] = named;
    }
    fileDone?.({ index, digest: error === undefined ? digest : null, error: results[index] instanceof Error ? results[index] : null });
  };

  const sizes = new Array(items.length);
  const sizeFailures = [];
  await Promise.all(
    items.map(async (file, index) => {
      if (typeof file !== "string") {
        sizes[index] = file.size;
        return;
      }
      try {
        sizes[index] = await sizeOfPath(file);
      } catch (error) {
        sizes[index] = 0;
        sizeFailures.push([index, error instanceof Error ? error.message : String(error)]);
      }
    }),
  );
  sizeFailures.sort((a, b) => a[0] - b[0]);
  for (const [index, message] of sizeFailures) {
    settle(index, null, message);
  }
  if (failure !== null) {
    throw failure;
  }
  abort?.throwIfAborted();
  const failed = new Set(sizeFailures.map(([index]) => index));
  const live = items.flatMap((file, index) => (failed.has(index) ? [] : [file]));
  const liveIndex = items.flatMap((_, index) => (failed.has(index) ? [] : [index]));
  const liveSizes = liveIndex.map((index) => sizes[index]);

  const totalBytes = sizes.reduce((sum, size) => sum + size, 0);
  const totalFiles = items.length;
  let doneBytes = 0;
  let doneFiles = sizeFailures.length;
  const running = new Map(); // job id -> bytes of its large file so far
  let lastProgress = -Infinity;
  const report = (force) => {
    if (progress === null) {
      return;
    }
    const t = now();
    if (!force && t - lastProgress < progressInterval) {
      return;
    }
    lastProgress = t;
    let bytes = doneBytes;
    for (const partial of running.values()) {
      bytes += partial;
    }
    progress({ bytes, totalBytes, files: doneFiles, totalFiles });
  };

  const useful = poolSize === null ? workersFor(liveSizes) : live.length;
  const count = Math.max(1, Math.min(poolSize ?? (await defaultWorkers()), useful));
  const jobs = jobsOf(live, liveSizes, count).map((job, id) => ({
    ...job,
    id,
    files: job.files.map(({ index, file }) => ({ index: liveIndex[index], file })),
  }));
  if (jobs.length === 0) {
    report(true);
    return results;
  }

  const pool = [];
  const idle = [];
  let next = 0;
  let finished = 0;
  let end;
  const ended = new Promise((resolve, reject) => {
    end = { resolve, reject };
  });
  ended.catch(() => {});
  const fail = (error) => {
    failure ??= error;
    end.reject(failure);
  };
  // Batches of Blobs are read ahead, in job order, at most mostReadsAhead
  // read and not yet given to a worker.
  let nextRead = 0;
  let ahead = 0;
  const readAhead = () => {
    for (; ahead < mostReadsAhead && nextRead < jobs.length; ++nextRead) {
      const job = jobs[nextRead];
      if (job.large) {
        continue;
      }
      const sizes = job.files.map(({ file }) => ownSize(file));
      if (sizes.includes(null)) {
        continue; // paths, or objects that only look like Blobs
      }
      ++ahead;
      job.read = { batch: undefined };
      readBatch(job.files, sizes).then((batch) => {
        job.read.batch = batch;
        dispatch();
      });
    }
  };
  const jobMessage = (job) => {
    const message = { job: job.id, parameter: p, large: job.large };
    if (job.read === undefined) {
      message.files = job.files;
      return [message, []];
    }
    message.indices = job.files.map(({ index }) => index);
    Object.assign(message, job.read.batch);
    return [message, [message.bytes]];
  };
  // A job's outcomes, from its worker or from a post that failed.
  const complete = (job, done) => {
    running.delete(job.id);
    for (const outcome of done) {
      settle(outcome.index, outcome.digest, outcome.error);
    }
    doneBytes += job.bytes;
    doneFiles += job.files.length;
    if (failure !== null) {
      end.reject(failure);
      return false;
    }
    report(false);
    if (++finished === jobs.length) {
      end.resolve();
      return false;
    }
    return true;
  };
  // Gives the jobs in order to the workers free for one; a batch still
  // being read holds back those after it.
  const dispatch = () => {
    while (failure === null && idle.length > 0 && next < jobs.length) {
      const job = jobs[next];
      if (job.read !== undefined && job.read.batch === undefined) {
        return;
      }
      ++next;
      const worker = idle.shift();
      if (job.large) {
        running.set(job.id, 0);
      }
      const [message, transfer] = jobMessage(job);
      if (job.read !== undefined) {
        job.read = null; // its bytes go to the worker
        --ahead;
        readAhead();
      }
      try {
        worker.post(message, transfer);
      } catch (error) {
        // What a worker cannot be sent (in Node, a Blob of fs.openAsBlob)
        // fails by name, and the worker takes the next job.
        idle.unshift(worker);
        const why = `${errorText(error)}${runsInNode ? " (give its path instead)" : ""}`;
        if (!complete(job, job.files.map(({ index }) => ({ index, error: why })))) {
          return;
        }
      }
    }
  };
  const give = (worker) => {
    idle.push(worker);
    dispatch();
  };
  const onAbort = () => fail(abort.reason);
  abort?.addEventListener("abort", onAbort, { once: true });
  try {
    readAhead();
    // No more workers than jobs: a batch of small files needs one.
    for (let i = 0; i < Math.min(count, jobs.length); ++i) {
      const worker = {};
      worker.post = null;
      const take = (message) => {
        if (message.ready) {
          give(worker);
          return;
        }
        const job = jobs[message.job];
        if (message.progress !== undefined) {
          running.set(job.id, message.progress);
          report(false);
          return;
        }
        if (complete(job, message.done)) {
          give(worker);
        }
      };
      const started = await startWorker((message) => {
        if (failure !== null) {
          return;
        }
        try {
          take(message);
        } catch (error) {
          // A callback of the caller's threw: the call fails with it.
          fail(error);
        }
      }, fail);
      worker.post = started.post;
      worker.terminate = started.terminate;
      pool.push(worker);
      if (failure !== null) {
        break;
      }
    }
    await ended;
    report(true);
    return results;
  } finally {
    abort?.removeEventListener("abort", onAbort);
    // Every worker is gone before the call settles, whatever ended it.
    await Promise.all(pool.map((worker) => worker.terminate()));
  }
}
