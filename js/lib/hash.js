// createHash: a digest fed in pieces. The object in use keeps its context
// in the module's memory at hashContext; every other keeps its context's
// bytes on the JavaScript side, so that nothing in the module's memory is
// ever left to free.
import { wasm } from "./module.js";
import { bytesOf, parameterOf } from "./arguments.js";
import { update } from "./digest.js";
import {
  contextSize,
  digestOut,
  hashContext,
  heap,
  heap32,
  hexOf,
  refuseInBatch,
  reserve,
} from "./memory.js";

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
    reserve(hashContext + contextSize);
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
    update(hashContext, data);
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
