// A batch of texts in the work area, digested many at once on the lanes:
// shared by digestMany and digestColumn.
import { wasm } from "./module.js";
import { heap, heap32, work } from "./memory.js";

// The layout of a batch in the work area for up to `texts` texts.
export function batchLayout(texts) {
  const digests = work;
  const parameters = digests + 16 * texts;
  const ends = parameters + 4 * texts;
  const bytes = ends + 4 * (texts + 1);
  return { digests, parameters, ends, bytes };
}

// Digests the `count` texts laid out at `layout`, texts first, first + 1
// ... of the call, under `one` or, with `each`, their own parameters, into
// `out` at 16 * first.
export function digestBatch(layout, first, count, one, each, out) {
  if (each !== null) {
    heap32.set(each.subarray(first, first + count), layout.parameters >> 2);
  }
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
