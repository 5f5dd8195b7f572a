// The threads digestFiles runs on: Web Workers in browsers, worker_threads
// in Node, behind one small interface, so that the pool itself is the same
// code in both.
const inNode =
  typeof process === "object" &&
  process !== null &&
  typeof process.versions === "object" &&
  typeof process.versions.node === "string";

export const runsInNode = inNode;

const workerUrl = new URL("./files_worker.js", import.meta.url);

/** How many workers digestFiles starts when the caller does not say. */
export async function defaultWorkers() {
  if (inNode) {
    const os = await import("node:os");
    return typeof os.availableParallelism === "function"
      ? os.availableParallelism()
      : os.cpus().length;
  }
  const count = globalThis.navigator?.hardwareConcurrency;
  return Number.isInteger(count) && count > 0 ? count : 4;
}

// Starts one worker; onMessage gets what it posts, onFailure any error that
// ends it. terminate() resolves once the thread is gone.
export async function startWorker(onMessage, onFailure) {
  if (inNode) {
    const { Worker } = await import("node:worker_threads");
    const worker = new Worker(workerUrl);
    worker.on("message", onMessage);
    worker.on("error", onFailure);
    worker.on("exit", (code) => onFailure(new Error(`a digestFiles worker exited (${code})`)));
    return {
      post: (message, transfer) => worker.postMessage(message, transfer),
      terminate: async () => {
        worker.removeAllListeners();
        worker.on("error", () => {});
        await worker.terminate();
      },
    };
  }
  const worker = new Worker(workerUrl, { type: "module" });
  worker.onmessage = (event) => onMessage(event.data);
  worker.onerror = (event) => {
    event.preventDefault?.();
    onFailure(new Error(`a digestFiles worker failed: ${event.message ?? "it could not start"}`));
  };
  worker.onmessageerror = () => onFailure(new Error("a digestFiles worker's message could not be read"));
  return {
    post: (message, transfer) => worker.postMessage(message, transfer),
    terminate: async () => {
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
    },
  };
}

// In Node, a path's size, read before the work is shared out; a path that
// cannot be read fails here with the file named.
export async function sizeOfPath(path) {
  const { stat } = await import("node:fs/promises");
  const info = await stat(path);
  if (!info.isFile()) {
    throw new Error("it is not a regular file");
  }
  return info.size;
}
