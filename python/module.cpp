// pmd5._pmd5, the Python module's native part, written on CPython's C API
// directly: for a short text the call itself costs more than the digest, and
// a binding layer's argument conversion would be most of it (docs/python.md
// has the measurements).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>
#include <pmd5/pmd5.h>

namespace {

// Below this many bytes of work a call keeps the GIL: letting it go and
// taking it back costs more than digesting them.
constexpr std::size_t gil_release_work = 2048;

constexpr std::size_t digest_size = 16;
constexpr std::size_t block_size = 64;
constexpr const char* strings_message =
    "Strings must be encoded before hashing";

// Lets other threads run Python code for as long as it lives.
class gil_released {
 public:
  gil_released() : state_(PyEval_SaveThread()) {}
  ~gil_released() { PyEval_RestoreThread(state_); }
  gil_released(const gil_released&) = delete;
  gil_released& operator=(const gil_released&) = delete;

 private:
  PyThreadState* state_;
};

// md5_update takes at most 2^32 - 1 bytes a call.
void update_all(pmd5::md5_context& context, const unsigned char* bytes,
                std::size_t size) {
  constexpr std::size_t max_update = std::size_t{1} << 31;
  while (size > 0) {
    const std::size_t run = std::min(size, max_update);
    pmd5::md5_update(context, bytes, static_cast<std::uint32_t>(run));
    bytes += run;
    size -= run;
  }
}

// An ASCII string's data has room for its terminating NUL, which pmd5_hex
// writes too.
PyObject* new_hex(const unsigned char* digest) {
  PyObject* hex = PyUnicode_New(2 * digest_size, 127);
  if (hex == nullptr) {
    return nullptr;
  }
  pmd5_hex(digest, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(hex)));
  return hex;
}

PyObject* new_bytes(const unsigned char* digest) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest),
                                   digest_size);
}

// The bytes of a bytes-like object, as hashlib takes them: an exact bytes
// object is read in place (it cannot change); any other through the buffer
// protocol, which keeps the object from being resized until released.
struct bytes_view {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  bool holds_buffer = false;
  Py_buffer buffer{};
};

bool view_bytes(PyObject* object, bytes_view& view) {
  if (PyBytes_CheckExact(object)) {
    view.bytes =
        reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(object));
    view.size = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, strings_message);
    return false;
  }
  if (PyObject_GetBuffer(object, &view.buffer, PyBUF_SIMPLE) != 0) {
    return false;
  }
  view.holds_buffer = true;
  view.bytes = static_cast<const unsigned char*>(view.buffer.buf);
  view.size = static_cast<std::size_t>(view.buffer.len);
  return true;
}

void release(bytes_view& view) {
  if (view.holds_buffer) {
    PyBuffer_Release(&view.buffer);
    view.holds_buffer = false;
  }
}

// An int in 0 .. 2^32 - 1, or any object with __index__ (a NumPy integer).
// The range is checked here: a wider parameter must not wrap silently.
bool parameter_from(PyObject* object, std::uint32_t& parameter) {
  PyObject* integer = PyNumber_Index(object);
  if (integer == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Format(PyExc_TypeError, "parameter must be an int, not %.100s",
                   Py_TYPE(object)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return false;
  }
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_ValueError, "parameter must be in range(0, 2**32)");
    return false;
  }
  parameter = static_cast<std::uint32_t>(value);
  return true;
}

// Matches a vectorcall's arguments to names: the first positional_count may
// come by position, all by keyword; the first required_count must be given.
// Arguments not given stay null.
bool parse_arguments(const char* function, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t name_count,
                     Py_ssize_t positional_count, Py_ssize_t required_count,
                     PyObject** values) {
  if (nargs > positional_count) {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes at most %zd positional argument%s (%zd given)",
                 function, positional_count, positional_count == 1 ? "" : "s",
                 nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < name_count; ++i) {
    values[i] = i < nargs ? args[i] : nullptr;
  }
  const Py_ssize_t keyword_count =
      kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = 0;
    while (i < name_count &&
           PyUnicode_CompareWithASCIIString(keyword, names[i]) != 0) {
      ++i;
    }
    if (i == name_count) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got an unexpected keyword argument '%U'", function,
                   keyword);
      return false;
    }
    if (values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for argument '%s'", function,
                   names[i]);
      return false;
    }
    values[i] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < required_count; ++i) {
    if (values[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'",
                   function, names[i]);
      return false;
    }
  }
  return true;
}

// A buffer kept for the whole call.
struct held_buffer {
  Py_buffer buffer{};
  bool held = false;
  held_buffer() = default;
  held_buffer(const held_buffer&) = delete;
  held_buffer& operator=(const held_buffer&) = delete;
  ~held_buffer() {
    if (held) {
      PyBuffer_Release(&buffer);
    }
  }
};

// --- one text ---------------------------------------------------------------

void digest_view(const bytes_view& view, std::uint32_t parameter,
                 unsigned char* digest) {
  if (view.size < gil_release_work) {
    pmd5::md5_digest(view.bytes, view.size, parameter, digest);
    return;
  }
  const gil_released released;
  pmd5::md5_digest(view.bytes, view.size, parameter, digest);
}

// digest(data, parameter=0) and hexdigest(data, parameter=0).
PyObject* digest_one(const char* function, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, bool hex) {
  static const char* const names[] = {"data", "parameter"};
  PyObject* values[2];
  if (!parse_arguments(function, args, nargs, kwnames, names, 2, 2, 1,
                       values)) {
    return nullptr;
  }
  std::uint32_t parameter = 0;
  if (values[1] != nullptr && !parameter_from(values[1], parameter)) {
    return nullptr;
  }
  bytes_view view;
  if (!view_bytes(values[0], view)) {
    return nullptr;
  }
  unsigned char digest[digest_size];
  digest_view(view, parameter, digest);
  release(view);
  return hex ? new_hex(digest) : new_bytes(digest);
}

PyObject* module_digest(PyObject* /*module*/, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  return digest_one("digest", args, nargs, kwnames, false);
}

PyObject* module_hexdigest(PyObject* /*module*/, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  return digest_one("hexdigest", args, nargs, kwnames, true);
}

// --- many texts -------------------------------------------------------------

// Texts are digested a batch at a time: the batch's arrays are allocated once
// per call and stay in the cache, where arrays as long as the whole input
// would cost a page fault every few hundred texts. A batch is long enough
// that the lanes rarely wait between batches.
constexpr Py_ssize_t texts_per_batch = 2048;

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

template <typename T>
bool allocate(T*& array, Py_ssize_t count) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer.
  const std::size_t size = static_cast<std::size_t>(count) * sizeof(T);
  array = static_cast<T*>(PyMem_Malloc(size));
  if (array == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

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

PyObject* module_digest_many(PyObject* /*module*/, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  return digest_many("digest_many", args, nargs, kwnames, false);
}

PyObject* module_hexdigest_many(PyObject* /*module*/, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  return digest_many("hexdigest_many", args, nargs, kwnames, true);
}

// --- columns ----------------------------------------------------------------

// A column's keys sit back to back in one buffer, found through a buffer of
// offsets (the layout of Arrow's binary arrays) or at a fixed width. The
// digests go into one buffer, 16 bytes a key, the caller's or a new bytes
// object: no Python object is made per key. Everything is checked with the
// GIL held before the first digest, so that a bad argument leaves the output
// untouched; the digests then run without the GIL, over buffers that the
// call holds to its end.

// Whether two byte ranges share a byte.
bool overlaps(const void* a, std::size_t a_size, const void* b,
              std::size_t b_size) {
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  return a_size > 0 && b_size > 0 && a_start < b_start + b_size &&
         b_start < a_start + a_size;
}

// The integer type of a buffer's items, from its struct-module format: one
// item in native byte order (numpy's and array.array's formats).
struct integer_format {
  bool is_integer = false;
  bool is_signed = false;
};

integer_format read_format(const char* format) {
  integer_format result;
  if (format == nullptr) {  // plain bytes
    result.is_integer = true;
    return result;
  }
  const char order = format[0];
  if (order == '@' || order == '=') {
    ++format;
  } else if (order == '<' || order == '>' || order == '!') {
    const bool big_endian = order != '<';
    if (big_endian != (PY_BIG_ENDIAN != 0)) {
      return result;
    }
    ++format;
  }
  if (format[0] == '\0' || format[1] != '\0') {
    return result;
  }
  switch (format[0]) {
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      result.is_signed = true;
      result.is_integer = true;
      break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      result.is_integer = true;
      break;
    default:
      break;
  }
  return result;
}

// Item i of a buffer of integers of item_size bytes, which may be unaligned;
// false when it does not fit in a long long (an unsigned 64-bit value past
// 2^63 - 1).
bool read_integer(const unsigned char* items, Py_ssize_t item_size,
                  bool is_signed, Py_ssize_t i, long long& value) {
  const unsigned char* item = items + item_size * i;
  switch (item_size) {
    case 1:
      value = is_signed
                  ? static_cast<long long>(static_cast<signed char>(*item))
                  : static_cast<long long>(*item);
      return true;
    case 2: {
      std::uint16_t bits = 0;
      std::memcpy(&bits, item, sizeof bits);
      value = is_signed
                  ? static_cast<long long>(static_cast<std::int16_t>(bits))
                  : static_cast<long long>(bits);
      return true;
    }
    case 4: {
      std::uint32_t bits = 0;
      std::memcpy(&bits, item, sizeof bits);
      value = is_signed
                  ? static_cast<long long>(static_cast<std::int32_t>(bits))
                  : static_cast<long long>(bits);
      return true;
    }
    default: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, item, sizeof bits);
      value = static_cast<long long>(bits);
      return is_signed || bits <= std::uint64_t{INT64_MAX};
    }
  }
}

// A one-dimensional, C-contiguous buffer of integers, taken from object for
// the argument name; false with the error set otherwise.
bool integer_buffer(PyObject* object, const char* name, Py_buffer& buffer,
                    integer_format& format) {
  if (PyObject_GetBuffer(object, &buffer, PyBUF_RECORDS_RO) != 0) {
    return false;
  }
  format = read_format(buffer.format);
  if (!format.is_integer || (buffer.itemsize != 1 && buffer.itemsize != 2 &&
                             buffer.itemsize != 4 && buffer.itemsize != 8)) {
    PyErr_Format(PyExc_TypeError,
                 "%s must hold integers in native byte order, not items of "
                 "format '%s'",
                 name, buffer.format == nullptr ? "B" : buffer.format);
  } else if (buffer.ndim != 1) {
    PyErr_Format(PyExc_ValueError,
                 "%s must be one-dimensional, not of %d dimensions", name,
                 buffer.ndim);
  } else if (PyBuffer_IsContiguous(&buffer, 'C') == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be contiguous", name);
  } else {
    return true;
  }
  PyBuffer_Release(&buffer);
  return false;
}

// Parameters: one for every key, or one per item of a buffer or sequence.
// A buffer of native uint32 is read in place; any other is copied, each
// value checked to be in 0 .. 2^32 - 1.
struct parameter_list {
  std::uint32_t value = 0;
  const unsigned char* words = nullptr;  // native uint32s, or null for value
  Py_ssize_t count = 0;
  Py_buffer buffer{};
  bool holds_buffer = false;
  std::uint32_t* copy = nullptr;

  parameter_list() = default;
  parameter_list(const parameter_list&) = delete;
  parameter_list& operator=(const parameter_list&) = delete;
  ~parameter_list() {
    if (holds_buffer) {
      PyBuffer_Release(&buffer);
    }
    PyMem_Free(copy);
  }

  [[nodiscard]] bool per_item() const { return words != nullptr; }

  [[nodiscard]] std::uint32_t at(Py_ssize_t i) const {
    if (words == nullptr) {
      return value;
    }
    std::uint32_t word = 0;
    std::memcpy(&word, words + sizeof word * static_cast<std::size_t>(i),
                sizeof word);
    return word;
  }
};

bool copy_parameters_from_buffer(parameter_list& list, const char* name,
                                 const integer_format& format) {
  const auto* items = static_cast<const unsigned char*>(list.buffer.buf);
  if (!allocate(list.copy, std::max<Py_ssize_t>(list.count, 1))) {
    return false;
  }
  for (Py_ssize_t i = 0; i < list.count; ++i) {
    long long value = 0;
    if (!read_integer(items, list.buffer.itemsize, format.is_signed, i,
                      value) ||
        value < 0 || value > 0xFFFFFFFFLL) {
      PyErr_Format(PyExc_ValueError, "%s[%zd] must be in range(0, 2**32)", name,
                   i);
      return false;
    }
    list.copy[i] = static_cast<std::uint32_t>(value);
  }
  list.words = reinterpret_cast<const unsigned char*>(list.copy);
  return true;
}

bool copy_parameters_from_sequence(parameter_list& list, const char* name,
                                   PyObject* object) {
  PyObject* sequence = PySequence_Fast(object, "");
  if (sequence == nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be an int, a buffer or a sequence of ints, not "
                 "%.100s",
                 name, Py_TYPE(object)->tp_name);
    return false;
  }
  list.count = PySequence_Fast_GET_SIZE(sequence);
  bool ok = allocate(list.copy, std::max<Py_ssize_t>(list.count, 1));
  for (Py_ssize_t i = 0; ok && i < list.count; ++i) {
    if (!parameter_from(PySequence_Fast_GET_ITEM(sequence, i), list.copy[i])) {
      ok = false;
      // Say which item: parameter_from's message names no position.
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_Format(type, "%s[%zd]: %S", name, i, value);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    }
  }
  Py_DECREF(sequence);
  list.words = reinterpret_cast<const unsigned char*>(list.copy);
  return ok;
}

// One int (or a 0-dimensional buffer such as a numpy integer), or one per
// item: a one-dimensional buffer of integers or a sequence of ints.
bool read_parameter_list(PyObject* object, const char* name,
                         parameter_list& list) {
  if (PyLong_Check(object) != 0) {
    return parameter_from(object, list.value);
  }
  if (PyUnicode_Check(object) != 0 || PyBytes_Check(object) != 0 ||
      PyByteArray_Check(object) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be an int, a buffer or a sequence of ints, not "
                 "%.100s",
                 name, Py_TYPE(object)->tp_name);
    return false;
  }
  if (PyObject_CheckBuffer(object) != 0) {
    integer_format format;
    if (PyObject_GetBuffer(object, &list.buffer, PyBUF_RECORDS_RO) != 0) {
      return false;
    }
    const bool scalar = list.buffer.ndim == 0;
    PyBuffer_Release(&list.buffer);
    if (scalar) {
      return parameter_from(object, list.value);
    }
    if (!integer_buffer(object, name, list.buffer, format)) {
      return false;
    }
    list.holds_buffer = true;
    list.count = list.buffer.len / list.buffer.itemsize;
    if (list.buffer.itemsize == 4 && !format.is_signed) {
      list.words = static_cast<const unsigned char*>(list.buffer.buf);
      return true;
    }
    return copy_parameters_from_buffer(list, name, format);
  }
  if (PyIndex_Check(object) != 0) {
    return parameter_from(object, list.value);
  }
  return copy_parameters_from_sequence(list, name, object);
}

// Everything one column call holds, released in one place.
struct column_call {
  bytes_view data;
  parameter_list parameters;
  parameter_list family;
  Py_buffer out{};
  bool holds_out = false;
  PyObject* result = nullptr;  // out, or the new bytes object
  unsigned char* digests = nullptr;
  pmd5::md5_text* batch = nullptr;

  column_call() = default;
  column_call(const column_call&) = delete;
  column_call& operator=(const column_call&) = delete;
  ~column_call() {
    release(data);
    if (holds_out) {
      PyBuffer_Release(&out);
    }
    Py_XDECREF(result);
    PyMem_Free(batch);
  }

  // How many digests each key gets: one, or one per family member.
  [[nodiscard]] Py_ssize_t per_key() const {
    return family.per_item() ? family.count : 1;
  }
};

// parameter and family for key_count keys.
bool read_key_parameters(column_call& call, PyObject* parameter,
                         PyObject* family, Py_ssize_t key_count) {
  if (parameter != nullptr &&
      !read_parameter_list(parameter, "parameter", call.parameters)) {
    return false;
  }
  if (call.parameters.per_item() && call.parameters.count != key_count) {
    PyErr_Format(PyExc_ValueError, "%zd parameters for %zd keys",
                 call.parameters.count, key_count);
    return false;
  }
  if (family == nullptr || family == Py_None) {
    return true;
  }
  if (call.parameters.per_item() || call.parameters.value != 0) {
    PyErr_SetString(PyExc_TypeError,
                    "family gives each key its parameters: parameter must be "
                    "left out");
    return false;
  }
  if (PyIndex_Check(family) != 0 && PyObject_CheckBuffer(family) == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "family must be a buffer or a sequence of ints");
    return false;
  }
  if (!read_parameter_list(family, "family", call.family)) {
    return false;
  }
  if (!call.family.per_item()) {
    PyErr_SetString(PyExc_TypeError,
                    "family must be a buffer or a sequence of ints");
    return false;
  }
  if (call.family.count == 0) {
    PyErr_SetString(PyExc_ValueError,
                    "family must hold at least one parameter");
    return false;
  }
  return true;
}

// The output for key_count keys' digests: the caller's out, a writable
// C-contiguous buffer of exactly their size that shares no byte with the
// inputs, or a new bytes object.
bool prepare_output(column_call& call, PyObject* out, Py_ssize_t key_count,
                    const Py_buffer* offsets) {
  if (key_count >
      PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(digest_size) / call.per_key()) {
    PyErr_NoMemory();
    return false;
  }
  const Py_ssize_t digest_count = key_count * call.per_key();
  const Py_ssize_t size = digest_count * static_cast<Py_ssize_t>(digest_size);
  if (out == nullptr || out == Py_None) {
    call.result = PyBytes_FromStringAndSize(nullptr, size);
    if (call.result == nullptr) {
      return false;
    }
    call.digests =
        reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(call.result));
    return true;
  }
  if (PyObject_GetBuffer(out, &call.out, PyBUF_RECORDS_RO) != 0) {
    return false;
  }
  call.holds_out = true;
  const auto out_size = static_cast<std::size_t>(call.out.len);
  if (call.out.readonly != 0) {
    PyErr_SetString(PyExc_TypeError, "out must be writable; it is read-only");
    return false;
  }
  if (PyBuffer_IsContiguous(&call.out, 'C') == 0) {
    PyErr_SetString(PyExc_ValueError, "out must be C-contiguous");
    return false;
  }
  if (call.out.len != size) {
    PyErr_Format(PyExc_ValueError,
                 "out holds %zd bytes; %zd digests need %zd bytes",
                 call.out.len, digest_count, size);
    return false;
  }
  const std::size_t word = sizeof(std::uint32_t);
  if (overlaps(call.out.buf, out_size, call.data.bytes, call.data.size) ||
      (offsets != nullptr &&
       overlaps(call.out.buf, out_size, offsets->buf,
                static_cast<std::size_t>(offsets->len))) ||
      (call.parameters.per_item() &&
       overlaps(call.out.buf, out_size, call.parameters.words,
                word * static_cast<std::size_t>(call.parameters.count))) ||
      (call.family.per_item() &&
       overlaps(call.out.buf, out_size, call.family.words,
                word * static_cast<std::size_t>(call.family.count)))) {
    PyErr_SetString(PyExc_ValueError,
                    "out shares memory with an input of the call");
    return false;
  }
  Py_INCREF(out);
  call.result = out;
  call.digests = static_cast<unsigned char*>(call.out.buf);
  return true;
}

// Key i of a column in the offsets layout. The offsets were checked, but
// another thread may write to them while the digests run, so each is read
// once here and checked again: a key is never read outside data.
template <typename Offset>
struct offset_keys {
  const unsigned char* offsets;
  const unsigned char* data;
  std::size_t data_size;

  static Offset offset(const unsigned char* at) {
    Offset value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
  }

  bool key(Py_ssize_t i, pmd5::md5_text& text) const {
    const Offset start =
        offset(offsets + sizeof(Offset) * static_cast<std::size_t>(i));
    const Offset end =
        offset(offsets + sizeof(Offset) * static_cast<std::size_t>(i + 1));
    if (start < 0 || end < start || static_cast<std::size_t>(end) > data_size) {
      return false;
    }
    text.bytes = data + start;
    text.size = static_cast<std::size_t>(end - start);
    return true;
  }
};

struct row_keys {
  const unsigned char* data;
  std::size_t width;

  bool key(Py_ssize_t i, pmd5::md5_text& text) const {
    text.bytes = data + width * static_cast<std::size_t>(i);
    text.size = width;
    return true;
  }
};

// Digests keys [0 .. key_count) into call.digests, each under its
// parameter or under every member of the family, a batch of texts at a
// time; false if a key was found out of bounds.
template <typename Keys>
bool digest_keys(const column_call& call, const Keys& keys,
                 Py_ssize_t key_count) {
  const Py_ssize_t per_key = call.per_key();
  const Py_ssize_t keys_per_batch =
      std::max<Py_ssize_t>(1, texts_per_batch / per_key);
  for (Py_ssize_t start = 0; start < key_count; start += keys_per_batch) {
    const Py_ssize_t end = std::min(key_count, start + keys_per_batch);
    std::size_t count = 0;
    for (Py_ssize_t i = start; i < end; ++i) {
      pmd5::md5_text text{};
      if (!keys.key(i, text)) {
        return false;
      }
      if (call.family.per_item()) {
        for (Py_ssize_t j = 0; j < per_key; ++j) {
          text.parameter = call.family.at(j);
          call.batch[count++] = text;
        }
      } else {
        text.parameter = call.parameters.at(i);
        call.batch[count++] = text;
      }
    }
    pmd5::md5_digest_many(
        call.batch, count,
        call.digests + digest_size * static_cast<std::size_t>(start * per_key));
  }
  return true;
}

// Runs digest_keys, without the GIL unless the work is too small to be
// worth letting it go, and returns the call's result.
template <typename Keys>
PyObject* run_column(column_call& call, const Keys& keys,
                     Py_ssize_t key_count) {
  const Py_ssize_t per_key = call.per_key();
  const Py_ssize_t batch_size =
      std::max<Py_ssize_t>(1, texts_per_batch / per_key) * per_key;
  if (!allocate(call.batch, std::min(batch_size, key_count * per_key) + 1)) {
    return nullptr;
  }
  const std::size_t work =
      call.data.size + block_size * static_cast<std::size_t>(key_count) *
                           static_cast<std::size_t>(per_key);
  bool ok = true;
  if (work < gil_release_work) {
    ok = digest_keys(call, keys, key_count);
  } else {
    const gil_released released;
    ok = digest_keys(call, keys, key_count);
  }
  if (!ok) {
    PyErr_SetString(PyExc_RuntimeError, "offsets changed during the call");
    return nullptr;
  }
  PyObject* result = call.result;
  call.result = nullptr;
  return result;
}

// offsets[0 .. count): ascending from 0 or more, none past data_size. Says
// which one is wrong otherwise.
template <typename Offset>
bool check_offsets(const unsigned char* offsets, Py_ssize_t count,
                   std::size_t data_size) {
  Offset previous = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Offset value = offset_keys<Offset>::offset(
        offsets + sizeof(Offset) * static_cast<std::size_t>(i));
    if (value < previous) {
      if (i == 0) {
        PyErr_Format(PyExc_ValueError, "offsets[0] is %lld, below 0",
                     static_cast<long long>(value));
      } else {
        PyErr_Format(PyExc_ValueError,
                     "offsets[%zd] is %lld, less than offsets[%zd] (%lld): "
                     "offsets must not decrease",
                     i, static_cast<long long>(value), i - 1,
                     static_cast<long long>(previous));
      }
      return false;
    }
    if (static_cast<std::size_t>(value) > data_size) {
      PyErr_Format(PyExc_ValueError,
                   "offsets[%zd] is %lld, past the end of data (%zu bytes)", i,
                   static_cast<long long>(value), data_size);
      return false;
    }
    previous = value;
  }
  return true;
}

// digest_column(data, offsets, parameter=0, *, out=None, family=None)
PyObject* module_digest_column(PyObject* /*module*/, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "offsets", "parameter", "out",
                                      "family"};
  PyObject* values[5];
  if (!parse_arguments("digest_column", args, nargs, kwnames, names, 5, 3, 2,
                       values)) {
    return nullptr;
  }
  column_call call;
  held_buffer offsets;
  integer_format format;
  if (!view_bytes(values[0], call.data)) {
    return nullptr;
  }
  if (!integer_buffer(values[1], "offsets", offsets.buffer, format)) {
    return nullptr;
  }
  offsets.held = true;
  const Py_ssize_t item_size = offsets.buffer.itemsize;
  if (!format.is_signed || (item_size != 4 && item_size != 8)) {
    PyErr_Format(
        PyExc_TypeError,
        "offsets must be int32 or int64, not items of format '%s'",
        offsets.buffer.format == nullptr ? "B" : offsets.buffer.format);
    return nullptr;
  }
  const Py_ssize_t offset_count = offsets.buffer.len / item_size;
  if (offset_count == 0) {
    PyErr_SetString(PyExc_ValueError,
                    "offsets must hold n + 1 integers for n keys, so at "
                    "least one");
    return nullptr;
  }
  const auto* offset_bytes =
      static_cast<const unsigned char*>(offsets.buffer.buf);
  const bool offsets_valid =
      item_size == 4 ? check_offsets<std::int32_t>(offset_bytes, offset_count,
                                                   call.data.size)
                     : check_offsets<std::int64_t>(offset_bytes, offset_count,
                                                   call.data.size);
  const Py_ssize_t key_count = offset_count - 1;
  if (!offsets_valid ||
      !read_key_parameters(call, values[2], values[4], key_count) ||
      !prepare_output(call, values[3], key_count, &offsets.buffer)) {
    return nullptr;
  }
  if (item_size == 4) {
    return run_column(call,
                      offset_keys<std::int32_t>{offset_bytes, call.data.bytes,
                                                call.data.size},
                      key_count);
  }
  return run_column(
      call,
      offset_keys<std::int64_t>{offset_bytes, call.data.bytes, call.data.size},
      key_count);
}

// digest_rows(data, width, parameter=0, *, out=None, family=None)
PyObject* module_digest_rows(PyObject* /*module*/, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "width", "parameter", "out",
                                      "family"};
  PyObject* values[5];
  if (!parse_arguments("digest_rows", args, nargs, kwnames, names, 5, 3, 2,
                       values)) {
    return nullptr;
  }
  column_call call;
  if (!view_bytes(values[0], call.data)) {
    return nullptr;
  }
  if (PyIndex_Check(values[1]) == 0 || PyBool_Check(values[1]) != 0) {
    PyErr_Format(PyExc_TypeError, "width must be an int, not %.100s",
                 Py_TYPE(values[1])->tp_name);
    return nullptr;
  }
  const Py_ssize_t width = PyNumber_AsSsize_t(values[1], PyExc_OverflowError);
  if (width == -1 && PyErr_Occurred() != nullptr) {
    return nullptr;
  }
  if (width <= 0) {
    PyErr_Format(PyExc_ValueError, "width must be 1 or more, not %zd", width);
    return nullptr;
  }
  const auto row_width = static_cast<std::size_t>(width);
  if (call.data.size % row_width != 0) {
    PyErr_Format(PyExc_ValueError,
                 "data holds %zu bytes, not a whole number of %zd-byte rows",
                 call.data.size, width);
    return nullptr;
  }
  const auto key_count = static_cast<Py_ssize_t>(call.data.size / row_width);
  if (!read_key_parameters(call, values[2], values[4], key_count) ||
      !prepare_output(call, values[3], key_count, nullptr)) {
    return nullptr;
  }
  return run_column(call, row_keys{call.data.bytes, row_width}, key_count);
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

// --- the hash object --------------------------------------------------------

// As hashlib's objects: an update of gil_release_work bytes or more runs
// without the GIL and first gives the object a lock, which from then on
// every use of the context takes, so that one object may be shared by
// threads.
struct hash_object {
  PyObject ob_base;
  pmd5::md5_context context;
  std::uint32_t parameter;
  PyThread_type_lock lock;
};

// A static type, filled in by PyInit__pmd5: it has no tp_new, so Python code
// cannot make a Hash whose context was never started.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject hash_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

hash_object* as_hash(PyObject* object) {
  return reinterpret_cast<hash_object*>(object);
}

// Takes the object's lock if it has one; waits for it without the GIL, so
// that the thread holding it can finish.
void lock(hash_object* self) {
  if (self->lock == nullptr ||
      PyThread_acquire_lock(self->lock, NOWAIT_LOCK) != 0) {
    return;
  }
  const gil_released released;
  PyThread_acquire_lock(self->lock, WAIT_LOCK);
}

void unlock(hash_object* self) {
  if (self->lock != nullptr) {
    PyThread_release_lock(self->lock);
  }
}

hash_object* new_hash() {
  hash_object* self = PyObject_New(hash_object, &hash_type);
  if (self != nullptr) {
    self->lock = nullptr;
  }
  return self;
}

void hash_dealloc(PyObject* object) {
  hash_object* self = as_hash(object);
  if (self->lock != nullptr) {
    PyThread_free_lock(self->lock);
  }
  PyObject_Free(self);
}

bool update_hash(hash_object* self, PyObject* data) {
  bytes_view view;
  if (!view_bytes(data, view)) {
    return false;
  }
  if (view.size < gil_release_work) {
    lock(self);
    update_all(self->context, view.bytes, view.size);
    unlock(self);
  } else {
    if (self->lock == nullptr) {
      // Without a lock (no memory for one) the update keeps the GIL.
      self->lock = PyThread_allocate_lock();
    }
    if (self->lock == nullptr) {
      update_all(self->context, view.bytes, view.size);
    } else {
      const gil_released released;
      PyThread_acquire_lock(self->lock, WAIT_LOCK);
      update_all(self->context, view.bytes, view.size);
      PyThread_release_lock(self->lock);
    }
  }
  release(view);
  return true;
}

PyObject* hash_update(PyObject* self, PyObject* data) {
  if (!update_hash(as_hash(self), data)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The digest of everything so far; the object's own stream goes on.
void final_digest(hash_object* self, pmd5::md5_context& copy) {
  lock(self);
  copy = self->context;
  unlock(self);
  pmd5::md5_final(copy);
}

PyObject* hash_digest(PyObject* self, PyObject* /*unused*/) {
  pmd5::md5_context copy;
  final_digest(as_hash(self), copy);
  return new_bytes(copy.digest);
}

PyObject* hash_hexdigest(PyObject* self, PyObject* /*unused*/) {
  pmd5::md5_context copy;
  final_digest(as_hash(self), copy);
  return new_hex(copy.digest);
}

PyObject* hash_copy(PyObject* object, PyObject* /*unused*/) {
  hash_object* self = as_hash(object);
  hash_object* copy = new_hash();
  if (copy == nullptr) {
    return nullptr;
  }
  lock(self);
  copy->context = self->context;
  unlock(self);
  copy->parameter = self->parameter;
  return reinterpret_cast<PyObject*>(copy);
}

PyObject* hash_name(PyObject* /*self*/, void* /*closure*/) {
  return PyUnicode_FromString("pmd5");
}

PyObject* hash_digest_size(PyObject* /*self*/, void* /*closure*/) {
  return PyLong_FromSize_t(digest_size);
}

PyObject* hash_block_size(PyObject* /*self*/, void* /*closure*/) {
  return PyLong_FromSize_t(block_size);
}

PyObject* hash_parameter(PyObject* self, void* /*closure*/) {
  return PyLong_FromUnsignedLong(as_hash(self)->parameter);
}

// new(data=b"", *, parameter=0)
PyObject* module_new(PyObject* /*module*/, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "parameter"};
  PyObject* values[2];
  if (!parse_arguments("new", args, nargs, kwnames, names, 2, 1, 0, values)) {
    return nullptr;
  }
  std::uint32_t parameter = 0;
  if (values[1] != nullptr && !parameter_from(values[1], parameter)) {
    return nullptr;
  }
  hash_object* self = new_hash();
  if (self == nullptr) {
    return nullptr;
  }
  pmd5::md5_init(self->context, parameter);
  self->parameter = parameter;
  if (values[0] != nullptr && !update_hash(self, values[0])) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// --- the module -------------------------------------------------------------

template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef hash_methods[] = {
    {"update", hash_update, METH_O,
     "update($self, data, /)\n--\n\n"
     "Take in the bytes of data, any bytes-like object. Updates of 2048\n"
     "bytes or more run without the GIL."},
    {"digest", hash_digest, METH_NOARGS,
     "digest($self, /)\n--\n\n"
     "Return the digest of the data so far as 16 bytes; more may follow."},
    {"hexdigest", hash_hexdigest, METH_NOARGS,
     "hexdigest($self, /)\n--\n\n"
     "Return the digest of the data so far as 32 lowercase hexadecimal\n"
     "digits; more may follow."},
    {"copy", hash_copy, METH_NOARGS,
     "copy($self, /)\n--\n\n"
     "Return a copy of the object, which goes on as a stream of its own."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef hash_getset[] = {
    {"name", hash_name, nullptr, "The name of the digest, 'pmd5'.", nullptr},
    {"digest_size", hash_digest_size, nullptr,
     "The size of a digest in bytes, 16.", nullptr},
    {"block_size", hash_block_size, nullptr,
     "The size of MD5's block in bytes, 64.", nullptr},
    {"parameter", hash_parameter, nullptr,
     "The parameter the digest was started with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef module_methods[] = {
    {"new", as_method(module_new), METH_FASTCALL | METH_KEYWORDS,
     "new($module, /, data=b'', *, parameter=0)\n--\n\n"
     "Return a new pmd5.Hash under parameter (0 to 2**32 - 1), as\n"
     "hashlib.new() does, and take in data if given."},
    {"digest", as_method(module_digest), METH_FASTCALL | METH_KEYWORDS,
     "digest($module, /, data, parameter=0)\n--\n\n"
     "Return the digest of data, any bytes-like object, as 16 bytes."},
    {"hexdigest", as_method(module_hexdigest), METH_FASTCALL | METH_KEYWORDS,
     "hexdigest($module, /, data, parameter=0)\n--\n\n"
     "Return the digest of data as 32 lowercase hexadecimal digits."},
    {"digest_many", as_method(module_digest_many),
     METH_FASTCALL | METH_KEYWORDS,
     "digest_many($module, /, texts, parameter=0)\n--\n\n"
     "Return the digests of an iterable of bytes-like texts as a list of\n"
     "16-byte bytes, in order. parameter is one int for every text or a\n"
     "sequence of ints, one per text. The texts are digested many at once\n"
     "on the vector units, without the GIL."},
    {"hexdigest_many", as_method(module_hexdigest_many),
     METH_FASTCALL | METH_KEYWORDS,
     "hexdigest_many($module, /, texts, parameter=0)\n--\n\n"
     "As digest_many(), with each digest as 32 lowercase hexadecimal\n"
     "digits."},
    {"digest_column", as_method(module_digest_column),
     METH_FASTCALL | METH_KEYWORDS,
     "digest_column($module, /, data, offsets, parameter=0, *, out=None,\n"
     "              family=None)\n--\n\n"
     "Digest a column of keys in the offsets layout (Arrow's): key i is\n"
     "data[offsets[i]:offsets[i + 1]]. data is any bytes-like object;\n"
     "offsets a buffer of n + 1 int32 or int64 (a numpy array, an\n"
     "array.array), ascending, none past the end of data.\n\n"
     "Returns bytes of 16 * n, digest i at 16 * i; with out, a writable\n"
     "C-contiguous buffer of exactly that size (a bytearray, a numpy array\n"
     "of shape (n, 16) uint8, (n,) 'S16' or (n, 2) uint64), writes there\n"
     "and returns out. parameter is one int for every key, or one per key\n"
     "(a buffer of integers or a sequence of ints), each 0 to 2**32 - 1.\n"
     "family, a buffer or sequence of K parameters, digests every key\n"
     "under each instead: digest j of key i at 16 * (i * K + j).\n\n"
     "Everything is checked before the first digest; the digests run\n"
     "without the GIL."},
    {"digest_rows", as_method(module_digest_rows),
     METH_FASTCALL | METH_KEYWORDS,
     "digest_rows($module, /, data, width, parameter=0, *, out=None,\n"
     "            family=None)\n--\n\n"
     "Digest fixed-width keys: data, any bytes-like object, holds\n"
     "len(data) // width keys of exactly width bytes each (a remainder\n"
     "raises ValueError; nothing is stripped). A numpy int64 array with\n"
     "width 8 digests each value's bytes in the array's byte order; a\n"
     "(n, 16) uint8 array with width 16 each row. parameter, out and\n"
     "family as for digest_column()."},
    {"_digest_texts", as_method(module_digest_texts),
     METH_FASTCALL | METH_KEYWORDS,
     "_digest_texts($module, /, texts, parameter=0, *, out=None,\n"
     "              hex=False, missing=None, na=(), replace=False)\n"
     "--\n\n"
     "For pmd5.pandas: digest_many() that also takes str texts, as\n"
     "UTF-8; with out writes the digests into that buffer; with missing,\n"
     "a writable buffer of a byte per text, marks there the texts that\n"
     "are None, a float NaN or in na, and does not digest them; with\n"
     "replace, puts the results in the list texts in place of the texts\n"
     "and returns it."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "pmd5._pmd5",
    "The native part of the pmd5 package; use the package itself.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

}  // namespace

// The name Python looks for in _pmd5.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
PyMODINIT_FUNC PyInit__pmd5() {
  hash_type.tp_name = "pmd5.Hash";
  hash_type.tp_basicsize = sizeof(hash_object);
  hash_type.tp_dealloc = hash_dealloc;
  hash_type.tp_flags = Py_TPFLAGS_DEFAULT;
  hash_type.tp_doc =
      "A digest in progress, made by pmd5.new(); hashlib's interface.";
  hash_type.tp_methods = hash_methods;
  hash_type.tp_getset = hash_getset;
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) {
    return nullptr;
  }
  if (PyModule_AddType(module, &hash_type) != 0 ||
      PyModule_AddStringConstant(module, "__version__", PMD5_VERSION) != 0 ||
      PyModule_AddStringConstant(module, "engine", pmd5_engine()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
