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
  // For pmd5.pandas, with missing: a type of scalars (numpy.generic) whose
  // instances, other than bytes and str, are missing where unequal to
  // themselves (NaN, NaT) and refused otherwise, as an int is.
  PyTypeObject* scalars = nullptr;
  // For pmd5.pandas: the results replace the texts in their own list, which
  // saves a list as long (a page fault every 512 texts).
  bool replaces_texts = false;
  PyObject* results = nullptr;
  // For pmd5.pandas: the caller's buffers the call writes, out and missing,
  // which no text may share a byte with.
  const void* out = nullptr;
  std::size_t out_size = 0;
  std::size_t missing_size = 0;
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
    Py_XDECREF(scalars);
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
  if (overlaps(text.bytes, text.size, call.out, call.out_size) ||
      overlaps(text.bytes, text.size, call.missing, call.missing_size)) {
    PyErr_SetString(PyExc_ValueError,
                    "a text shares memory with out or missing");
    return false;
  }
  return true;
}

// 1 if the text is missing, 0 if not, -1 with an error set for a scalar
// that is no text.
int is_missing(const many_call& call, PyObject* item) {
  if (item == Py_None ||
      (PyFloat_Check(item) != 0 && std::isnan(PyFloat_AS_DOUBLE(item)))) {
    return 1;
  }
  const Py_ssize_t na_count = PyTuple_GET_SIZE(call.na);
  for (Py_ssize_t i = 0; i < na_count; ++i) {
    if (item == PyTuple_GET_ITEM(call.na, i)) {
      return 1;
    }
  }
  if (call.scalars == nullptr || PyObject_TypeCheck(item, call.scalars) == 0 ||
      PyBytes_Check(item) != 0 || PyUnicode_Check(item) != 0) {
    return 0;
  }
  // Not PyObject_RichCompareBool, which takes an object as equal to itself.
  PyObject* unequal = PyObject_RichCompare(item, item, Py_NE);
  if (unequal == nullptr) {
    return -1;
  }
  const int truth = PyObject_IsTrue(unequal);
  Py_DECREF(unequal);
  if (truth == 0) {
    PyErr_Format(PyExc_TypeError,
                 "a bytes-like object is required, not '%.100s'",
                 Py_TYPE(item)->tp_name);
    return -1;
  }
  return truth;
}

// Whether the texts and parameters still number total. Other threads may
// change the lists while a batch runs without the GIL, and so may any Python
// code a read runs (a parameter's __index__, a scalar's comparison).
bool still_total(const many_call& call, Py_ssize_t total) {
  if (PySequence_Fast_GET_SIZE(call.texts) == total &&
      (call.parameters == nullptr ||
       PySequence_Fast_GET_SIZE(call.parameters) == total)) {
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError,
                  "texts or parameters changed size during the call");
  return false;
}

// The parameter of text index, held while its __index__ runs.
bool read_parameter(const many_call& call, Py_ssize_t index,
                    std::uint32_t& parameter) {
  if (call.parameters == nullptr) {
    parameter = call.parameter;
    return true;
  }
  PyObject* item = PySequence_Fast_GET_ITEM(call.parameters, index);
  Py_INCREF(item);
  const bool read = parameter_from(item, parameter);
  Py_DECREF(item);
  return read;
}

// Fills the batch with texts [start, start + count). Each text is held by
// the batch before any Python code runs, and the lengths are checked again
// before each item is taken.
bool read_batch(many_call& call, Py_ssize_t start, Py_ssize_t count,
                Py_ssize_t total) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!still_total(call, total)) {
      return false;
    }
    PyObject* item = PySequence_Fast_GET_ITEM(call.texts, start + i);
    Py_INCREF(item);
    call.items[call.item_count++] = item;
    pmd5::md5_text& text = call.batch[i];
    if (!read_parameter(call, start + i, text.parameter)) {
      return false;
    }
    if (call.missing != nullptr) {
      const int missing = is_missing(call, item);
      if (missing < 0) {
        return false;
      }
      call.missing[start + i] = missing != 0 ? 1 : 0;
      if (missing != 0) {
        text.bytes = nullptr;
        text.size = 0;
        continue;
      }
    }
    if (!read_text(call, item, text)) {
      return false;
    }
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
      // frees nothing here. The list may have shrunk while the digests ran
      // without the GIL: SetItem checks the index.
      if (PyList_SetItem(call.results, start + i, result) != 0) {
        return false;
      }
    } else {
      PyList_SET_ITEM(call.results, start + i, result);
    }
  }
  return true;
}

// Digests the total texts of a call set up by read_parameters: into out, 16
// bytes a text, when out is given; else into call.results, as bytes or hex.
// The texts must stay total, which every read checks.
bool digest_texts(many_call& call, bool hex, unsigned char* out,
                  Py_ssize_t total) {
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
  const bool new_results = out == nullptr && call.results == nullptr;
  if (new_results) {
    call.results = PyList_New(total);
    if (call.results == nullptr) {
      return false;
    }
    // Until it is filled, the list holds nulls, which Python code that
    // runs meanwhile (a parameter's __index__) must not find through the
    // collector's gc.get_objects().
    PyObject_GC_UnTrack(call.results);
  }
  if (out == nullptr &&
      !allocate(call.digests,
                batch_size * static_cast<Py_ssize_t>(digest_size))) {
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
  if (new_results) {
    PyObject_GC_Track(call.results);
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
      !digest_texts(call, hex, nullptr, PySequence_Fast_GET_SIZE(call.texts))) {
    return nullptr;
  }
  PyObject* results = call.results;
  call.results = nullptr;
  return results;
}

// How _digest_texts finds missing texts: na, a sequence of objects taken
// as missing, and scalars, a type or None (see many_call).
bool read_missing_rules(many_call& call, PyObject* na, PyObject* scalars) {
  call.na = na == nullptr ? PyTuple_New(0) : PySequence_Tuple(na);
  if (call.na == nullptr) {
    return false;
  }
  if (scalars == nullptr || scalars == Py_None) {
    return true;
  }
  if (PyType_Check(scalars) == 0) {
    PyErr_SetString(PyExc_TypeError, "scalars must be a type");
    return false;
  }
  Py_INCREF(scalars);
  call.scalars = reinterpret_cast<PyTypeObject*>(scalars);
  return true;
}

constexpr int written_buffer =
    PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;

// _digest_texts' out: 16 bytes a text, of bytes or integers.
bool take_out(many_call& call, PyObject* object, held_buffer& out,
              Py_ssize_t total) {
  if (PyObject_GetBuffer(object, &out.buffer, written_buffer) != 0) {
    return false;
  }
  out.held = true;
  if (!holds_raw_bytes(out.buffer.format)) {
    PyErr_Format(PyExc_TypeError,
                 "out must hold bytes or integers, not items of format '%s'",
                 out.buffer.format);
    return false;
  }
  if (out.buffer.len != total * static_cast<Py_ssize_t>(digest_size)) {
    PyErr_Format(PyExc_ValueError, "out holds %zd bytes for %zd texts",
                 out.buffer.len, total);
    return false;
  }
  call.out = out.buffer.buf;
  call.out_size = static_cast<std::size_t>(out.buffer.len);
  return true;
}

// _digest_texts' missing: a byte or bool a text, apart from out.
bool take_missing(many_call& call, PyObject* object, held_buffer& missing,
                  Py_ssize_t total) {
  if (PyObject_GetBuffer(object, &missing.buffer, written_buffer) != 0) {
    return false;
  }
  missing.held = true;
  const char* format = missing.buffer.format;
  if (missing.buffer.itemsize != 1 ||
      (format != nullptr && !holds_raw_bytes(format) &&
       std::strcmp(format, "?") != 0)) {
    PyErr_Format(PyExc_TypeError,
                 "missing must hold bytes or bools, not items of format '%s'",
                 format);
    return false;
  }
  if (missing.buffer.len != total) {
    PyErr_Format(PyExc_ValueError, "missing holds %zd bytes for %zd texts",
                 missing.buffer.len, total);
    return false;
  }
  call.missing = static_cast<unsigned char*>(missing.buffer.buf);
  call.missing_size = static_cast<std::size_t>(missing.buffer.len);
  if (overlaps(call.out, call.out_size, call.missing, call.missing_size)) {
    PyErr_SetString(PyExc_ValueError, "out shares memory with missing");
    return false;
  }
  return true;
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
// na=(), replace=False, scalars=None): digest_many for pmd5.pandas, which
// also takes str texts as UTF-8, with out writes the digests into that
// buffer, with missing (a writable buffer of a byte per text) takes missing
// texts, and with replace puts the results in the list of texts (see
// many_call).
PyObject* module_digest_texts(PyObject* /*module*/, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"texts",   "parameter", "out",
                                      "hex",     "missing",   "na",
                                      "replace", "scalars"};
  PyObject* values[8];
  if (!parse_arguments("_digest_texts", args, nargs, kwnames, names, 8, 2, 1,
                       values)) {
    return nullptr;
  }
  // The arguments that may run Python code come first, the texts and their
  // count last: nothing then runs before the reads, which check the count.
  const int replace = values[6] == nullptr ? 0 : PyObject_IsTrue(values[6]);
  const int hex = values[3] == nullptr ? 0 : PyObject_IsTrue(values[3]);
  if (replace < 0 || hex < 0) {
    return nullptr;
  }
  many_call call;
  call.takes_str = true;
  call.replaces_texts = replace != 0;
  const bool finds_missing = values[4] != nullptr && values[4] != Py_None;
  if (finds_missing && !read_missing_rules(call, values[5], values[7])) {
    return nullptr;
  }
  call.texts = PySequence_Fast(values[0], "texts must be an iterable");
  if (call.texts == nullptr || !read_parameters(values[1], call)) {
    return nullptr;
  }
  const Py_ssize_t total = PySequence_Fast_GET_SIZE(call.texts);
  held_buffer out;
  held_buffer missing;
  if ((values[2] != nullptr && values[2] != Py_None &&
       !take_out(call, values[2], out, total)) ||
      (finds_missing && !take_missing(call, values[4], missing, total))) {
    return nullptr;
  }
  if (!digest_texts(
          call, hex != 0,
          out.held ? static_cast<unsigned char*>(out.buffer.buf) : nullptr,
          total)) {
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
