// One worker of digestFiles' pool (a Web Worker or a worker_threads
// thread). It takes jobs one at a time: a batch of small files, read whole
// and digested together on the lanes, or one large file streamed through a
// Hash. Each file's outcome is its digest or the message of what failed.
//
//   in:  { job, parameter, large, files: [{ index, file }] }
//        file is a Blob or File, or in Node a path
//        { job, parameter, large: false, indices, sizes, bytes, errors }
//        a batch already read: file i is the next sizes[i] bytes, or
//        failed as errors says ({ at: i, error })
//   out: { ready: true }
//        { job, progress: bytes so far of the large file }
//        { job, done: [{ index, digest } | { index, error }] }
const port = await portOf();
const { digestMany } = await import("./many.js");
const { digestBlob } = await import("./blob.js");

async function portOf() {
  if (typeof WorkerGlobalScope !== "undefined" && globalThis instanceof WorkerGlobalScope) {
    return {
      post: (message, transfer) => globalThis.postMessage(message, transfer),
      listen: (handle) => {
        globalThis.onmessage = (event) => handle(event.data);
      },
    };
  }
  const { parentPort } = await import("node:worker_threads");
  return {
    post: (message, transfer) => parentPort.postMessage(message, transfer),
    listen: (handle) => parentPort.on("message", handle),
  };
}

// A path as a Blob: fs.openAsBlob from Node 19.8 on; before it, an object
// with what digestBlob and the batches read of a Blob.
async function blobOf(file) {
  if (typeof file !== "string") {
    return file;
  }
  const fs = await import("node:fs");
  if (typeof fs.openAsBlob === "function") {
    return fs.openAsBlob(file);
  }
  const { Readable } = await import("node:stream");
  const { size } = await fs.promises.stat(file);
  return {
    size,
    stream: () => Readable.toWeb(fs.createReadStream(file)),
    arrayBuffer: async () => {
      const bytes = await fs.promises.readFile(file);
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
    },
  };
}

const { errorText } = await import("./arguments.js");

// The bytes of a batch's files, each { status, value } or { status, reason }.
async function readSmall(job) {
  if (job.bytes === undefined) {
    return Promise.allSettled(
      job.files.map(async ({ file }) => new Uint8Array(await (await blobOf(file)).arrayBuffer())),
    );
  }
  const failed = new Map(job.errors.map(({ at, error }) => [at, error]));
  let at = 0;
  return job.sizes.map((size, i) => {
    at += size;
    return failed.has(i)
      ? { status: "rejected", reason: failed.get(i) }
      : { status: "fulfilled", value: new Uint8Array(job.bytes, at - size, size) };
  });
}

async function small(job) {
  const indices = job.indices ?? job.files.map(({ index }) => index);
  const read = await readSmall(job);
  const texts = read.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const digests = digestMany(texts, job.parameter);
  let next = 0;
  return read.map((r, i) => {
    const index = indices[i];
    if (r.status === "rejected") {
      return { index, error: errorText(r.reason) };
    }
    const at = 16 * next++;
    return { index, digest: digests.slice(at, at + 16) };
  });
}

async function large(job) {
  const { index, file } = job.files[0];
  try {
    const digest = await digestBlob(await blobOf(file), job.parameter, {
      onProgress: ({ bytes }) => port.post({ job: job.job, progress: bytes }),
    });
    return [{ index, digest }];
  } catch (error) {
    return [{ index, error: errorText(error) }];
  }
}

port.listen(async (job) => {
  const done = await (job.large ? large(job) : small(job));
  port.post({ job: job.job, done });
});
port.post({ ready: true });
