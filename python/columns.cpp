// Columns (see columns.h).
//
// A column's keys sit back to back in one buffer, found through a buffer of
// offsets (the layout of Arrow's binary arrays) or at a fixed width. The
// digests go into one buffer, 16 bytes a key, the caller's or a new bytes
// object: no Python object is made per key. Everything is checked with the
// GIL held before the first digest, so that a bad argument leaves the output
// untouched; the digests then run without the GIL, over buffers that the
// call holds to its end.
#include "columns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5_many.h>

#include "arguments.h"

namespace pmd5::python {
namespace {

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
    // An item's __index__ runs Python code, which may change a list: each
    // item is held while it is read, and the length checked before each.
    if (PySequence_Fast_GET_SIZE(sequence) != list.count) {
      PyErr_Format(PyExc_RuntimeError, "%s changed size during the call", name);
      ok = false;
      break;
    }
    PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
    Py_INCREF(item);
    ok = parameter_from(item, list.copy[i]);
    Py_DECREF(item);
    if (!ok) {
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
  if (!holds_raw_bytes(call.out.format)) {
    PyErr_Format(PyExc_TypeError,
                 "out must hold bytes or integers, not items of format '%s'",
                 call.out.format);
    return false;
  }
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

}  // namespace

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

}  // namespace pmd5::python
