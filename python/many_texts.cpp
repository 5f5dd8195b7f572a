// Many texts at once (see many_texts.h): the texts are read a batch at a
// time with the GIL held, then digested on the vector lanes without it.
#include "many_texts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5_many.h>

#include "arguments.h"

namespace pmd5::python {
namespace {

// Everything one digest_many call holds, released in one place.
struct many_call {
  PyObject* texts = nullptr;       // a list or tuple
  PyObject* parameters = nullptr;  // a list or tuple, or null for one int
  std::uint32_t parameter = 0;     // for every text, when parameters is null
  bool takes_str = false;          // str texts as UTF-8, for pmd5.pandas
  // For pmd5.pandas: where not null, missing[i] is set for a text that is
  // None, a float NaN or one of the objects in na (a tuple), and cleared
  // for any other. A missing text is not digested: its digest is zeros, or
  // in a list the missing object itself.
  unsigned char* missing = nullptr;
  PyObject* na = nullptr;
  // For pmd5.pandas: the results replace the texts in their own list, which
  // saves a list as long (a page fault every 512 texts).
  bool replaces_texts = false;
  PyObject* results = nullptr;
  // The batch: its texts' own references, so that no other thread can drop
  // one while the digests run without the GIL; the buffers of those that
  // are not exact bytes objects; the digests.
  PyObject** items = nullptr;
  Py_ssize_t item_count = 0;
  Py_buffer* buffers = nullptr;
  Py_ssize_t buffer_count = 0;
  pmd5::md5_text* batch = nullptr;
  unsigned char* digests = nullptr;

  many_call() = default;
  many_call(const many_call&) = delete;
  many_call& operator=(const many_call&) = delete;
  ~many_call() {
    release_batch();
    PyMem_Free(items);
    PyMem_Free(buffers);
    PyMem_Free(batch);
    PyMem_Free(digests);
    Py_XDECREF(texts);
    Py_XDECREF(parameters);
    Py_XDECREF(results);
    Py_XDECREF(na);
  }

  void release_batch() {
    for (; buffer_count > 0; --buffer_count) {
      PyBuffer_Release(&buffers[buffer_count - 1]);
    }
    for (; item_count > 0; --item_count) {
      Py_DECREF(items[item_count - 1]);
    }
  }
};

// One int for every text, or a sequence of ints, one per text.
bool read_parameters(PyObject* object, many_call& call) {
  if (object == nullptr) {
    return true;
  }
  if (PyLong_Check(object) != 0 || PySequence_Check(object) == 0 ||
      PyUnicode_Check(object) != 0 || PyBytes_Check(object) != 0 ||
      PyByteArray_Check(object) != 0) {
    return parameter_from(object, call.parameter);
  }
  call.parameters =
      PySequence_Fast(object, "parameter must be an int or a sequence of ints");
  if (call.parameters == nullptr) {
    return false;
  }
  const Py_ssize_t parameter_count = PySequence_Fast_GET_SIZE(call.parameters);
  const Py_ssize_t text_count = PySequence_Fast_GET_SIZE(call.texts);
  if (parameter_count != text_count) {
    PyErr_Format(PyExc_ValueError, "%zd parameters for %zd texts",
                 parameter_count, text_count);
    return false;
  }
  return true;
}

// The bytes of one text of a batch: an exact bytes object in place, a str
// as UTF-8 where the call takes str, any other through a buffer that the
// batch holds.
bool read_text(many_call& call, PyObject* item, pmd5::md5_text& text) {
  if (PyBytes_CheckExact(item)) {
    text.bytes =
        reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(item));
    text.size = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
    return true;
  }
  if (PyUnicode_Check(item)) {
    if (!call.takes_str) {
      PyErr_SetString(PyExc_TypeError, strings_message);
      return false;
    }
    // The UTF-8 form lives as long as the str, which the batch holds.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (utf8 == nullptr) {
      return false;
    }
    text.bytes = reinterpret_cast<const unsigned char*>(utf8);
    text.size = static_cast<std::size_t>(size);
    return true;
  }
  Py_buffer& buffer = call.buffers[call.buffer_count];
  if (PyObject_GetBuffer(item, &buffer, PyBUF_SIMPLE) != 0) {
    return false;
  }
  ++call.buffer_count;
  text.bytes = static_cast<const unsigned char*>(buffer.buf);
  text.size = static_cast<std::size_t>(buffer.len);
  return true;
}

bool is_missing(const many_call& call, PyObject* item) {
  if (item == Py_None ||
      (PyFloat_Check(item) != 0 && std::isnan(PyFloat_AS_DOUBLE(item)))) {
    return true;
  }
  const Py_ssize_t na_count = PyTuple_GET_SIZE(call.na);
  for (Py_ssize_t i = 0; i < na_count; ++i) {
    if (item == PyTuple_GET_ITEM(call.na, i)) {
      return true;
    }
  }
  return false;
}

// Fills the batch with texts [start, start + count). The lists may have been
// changed by other threads while the last batch ran without the GIL.
bool read_batch(many_call& call, Py_ssize_t start, Py_ssize_t count,
                Py_ssize_t total) {
  if (PySequence_Fast_GET_SIZE(call.texts) != total ||
      (call.parameters != nullptr &&
       PySequence_Fast_GET_SIZE(call.parameters) != total)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "texts or parameters changed size during the call");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(call.texts, start + i);
    pmd5::md5_text& text = call.batch[i];
    text.parameter = call.parameter;
    if (call.parameters != nullptr &&
        !parameter_from(PySequence_Fast_GET_ITEM(call.parameters, start + i),
                        text.parameter)) {
      return false;
    }
    if (call.missing != nullptr) {
      const bool missing = is_missing(call, item);
      call.missing[start + i] = missing ? 1 : 0;
      if (missing) {
        text.bytes = nullptr;
        text.size = 0;
      }
    }
    if ((call.missing == nullptr || call.missing[start + i] == 0) &&
        !read_text(call, item, text)) {
      return false;
    }
    Py_INCREF(item);
    call.items[call.item_count++] = item;
  }
  return true;
}

// Digests texts[0 .. count) into digests, without the GIL unless the work is
// too small to be worth letting it go.
void digest_batch(const pmd5::md5_text* texts, Py_ssize_t count,
                  unsigned char* digests) {
  std::size_t work = 0;
  for (Py_ssize_t i = 0; i < count && work < gil_release_work; ++i) {
    work += texts[i].size + block_size;
  }
  const auto size = static_cast<std::size_t>(count);
  if (work < gil_release_work) {
    pmd5::md5_digest_many(texts, size, digests);
    return;
  }
  const gil_released released;
  pmd5::md5_digest_many(texts, size, digests);
}

// Puts the batch's digests into call.results, or, where they were written
// into the caller's buffer, clears those of missing texts.
bool take_results(many_call& call, Py_ssize_t start, Py_ssize_t count, bool hex,
                  unsigned char* digests, bool in_buffer) {
  if (in_buffer && call.missing == nullptr) {
    return true;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    unsigned char* digest = digests + digest_size * static_cast<std::size_t>(i);
    const bool missing =
        call.missing != nullptr && call.missing[start + i] != 0;
    if (in_buffer) {
      if (missing) {
        std::memset(digest, 0, digest_size);
      }
      continue;
    }
    if (missing) {
      if (!call.replaces_texts) {  // else the missing text stays in place
        Py_INCREF(call.items[i]);
        PyList_SET_ITEM(call.results, start + i, call.items[i]);
      }
      continue;
    }
    PyObject* result = hex ? new_hex(digest) : new_bytes(digest);
    if (result == nullptr) {
      return false;
    }
    if (call.replaces_texts) {
      // The batch still holds the text, so dropping the list's reference
      // frees nothing here.
      PyList_SetItem(call.results, start + i, result);
    } else {
      PyList_SET_ITEM(call.results, start + i, result);
    }
  }
  return true;
}

// Digests every text of a call set up by read_parameters: into out, 16 bytes
// a text, when out is given; else into call.results, as bytes or hex.
bool digest_texts(many_call& call, bool hex, unsigned char* out) {
  const Py_ssize_t total = PySequence_Fast_GET_SIZE(call.texts);
  const Py_ssize_t batch_size = std::min(total, texts_per_batch);
  if (!allocate(call.items, batch_size) ||
      !allocate(call.buffers, batch_size) ||
      !allocate(call.batch, batch_size)) {
    return false;
  }
  if (call.replaces_texts && PyList_CheckExact(call.texts) != 0) {
    Py_INCREF(call.texts);
    call.results = call.texts;
  } else {
    call.replaces_texts = false;
  }
  if (out == nullptr &&
      ((call.results == nullptr &&
        (call.results = PyList_New(total)) == nullptr) ||
       !allocate(call.digests,
                 batch_size * static_cast<Py_ssize_t>(digest_size)))) {
    return false;
  }
  for (Py_ssize_t start = 0; start < total; start += batch_size) {
    const Py_ssize_t count = std::min(batch_size, total - start);
    if (!read_batch(call, start, count, total)) {
      return false;
    }
    unsigned char* digests =
        out == nullptr ? call.digests
                       : out + digest_size * static_cast<std::size_t>(start);
    digest_batch(call.batch, count, digests);
    if (!take_results(call, start, count, hex, digests, out != nullptr)) {
      return false;
    }
    call.release_batch();
  }
  return true;
}

// digest_many(texts, parameter=0) and hexdigest_many(texts, parameter=0).
PyObject* digest_many(const char* function, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, bool hex) {
  static const char* const names[] = {"texts", "parameter"};
  PyObject* values[2];
  if (!parse_arguments(function, args, nargs, kwnames, names, 2, 2, 1,
                       values)) {
    return nullptr;
  }
  many_call call;
  call.texts = PySequence_Fast(values[0], "texts must be an iterable");
  if (call.texts == nullptr || !read_parameters(values[1], call) ||
      !digest_texts(call, hex, nullptr)) {
    return nullptr;
  }
  PyObject* results = call.results;
  call.results = nullptr;
  return results;
}

}  // namespace

PyObject* module_digest_many(PyObject* /*module*/, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  return digest_many("digest_many", args, nargs, kwnames, false);
}

PyObject* module_hexdigest_many(PyObject* /*module*/, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  return digest_many("hexdigest_many", args, nargs, kwnames, true);
}

// _digest_texts(texts, parameter=0, *, out=None, hex=False, missing=None,
// na=(), replace=False): digest_many for pmd5.pandas, which also takes str
// texts as UTF-8, with out writes the digests into that buffer, with missing
// (a writable buffer of a byte per text) takes missing texts, and with
// replace puts the results in the list of texts (see many_call).
PyObject* module_digest_texts(PyObject* /*module*/, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"texts",   "parameter", "out",    "hex",
                                      "missing", "na",        "replace"};
  PyObject* values[7];
  if (!parse_arguments("_digest_texts", args, nargs, kwnames, names, 7, 2, 1,
                       values)) {
    return nullptr;
  }
  many_call call;
  call.takes_str = true;
  call.replaces_texts = values[6] != nullptr && PyObject_IsTrue(values[6]) == 1;
  call.texts = PySequence_Fast(values[0], "texts must be an iterable");
  if (call.texts == nullptr || !read_parameters(values[1], call)) {
    return nullptr;
  }
  const Py_ssize_t total = PySequence_Fast_GET_SIZE(call.texts);
  const bool hex = values[3] != nullptr && PyObject_IsTrue(values[3]) == 1;
  held_buffer out;
  held_buffer missing;
  if (values[2] != nullptr && values[2] != Py_None) {
    if (PyObject_GetBuffer(values[2], &out.buffer,
                           PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      return nullptr;
    }
    out.held = true;
    if (out.buffer.len != total * static_cast<Py_ssize_t>(digest_size)) {
      PyErr_Format(PyExc_ValueError, "out holds %zd bytes for %zd texts",
                   out.buffer.len, total);
      return nullptr;
    }
  }
  if (values[4] != nullptr && values[4] != Py_None) {
    if (PyObject_GetBuffer(values[4], &missing.buffer,
                           PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      return nullptr;
    }
    missing.held = true;
    if (missing.buffer.len != total) {
      PyErr_Format(PyExc_ValueError, "missing holds %zd bytes for %zd texts",
                   missing.buffer.len, total);
      return nullptr;
    }
    call.na =
        values[5] == nullptr ? PyTuple_New(0) : PySequence_Tuple(values[5]);
    if (call.na == nullptr) {
      return nullptr;
    }
    call.missing = static_cast<unsigned char*>(missing.buffer.buf);
  }
  if (!digest_texts(
          call, hex,
          out.held ? static_cast<unsigned char*>(out.buffer.buf) : nullptr)) {
    return nullptr;
  }
  if (out.held) {
    Py_INCREF(values[2]);
    return values[2];
  }
  PyObject* results = call.results;
  call.results = nullptr;
  return results;
}

}  // namespace pmd5::python
