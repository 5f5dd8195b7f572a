// What the parts of pmd5._pmd5 share (see arguments.h).
#include "arguments.h"

#include <cstring>

#include <pmd5/pmd5.h>

namespace pmd5::python {

// Turns a call's arguments into C values, and digests into hex text. parse_arguments sorts a
// vectorcall's arguments into one slot per name; view_bytes and parameter_from then read single
// objects from those slots. A failure leaves a Python exception set, but false from
// holds_raw_bytes is only an answer, and its caller must raise the error.
PyObject* new_hex(const unsigned char* digest) {
  PyObject* hex = PyUnicode_New(2 * digest_size, 127);
  if (hex == nullptr) {
    return nullptr;
  }
  pmd5_hex(digest, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(hex)));
  return hex;
}

// An exact bytes object gets no new reference, so it must outlive the view. After the buffer path
// the caller must call release.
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
  // Set only once the buffer is filled, so that release never gives back one that was not taken.
  view.holds_buffer = true;
  view.bytes = static_cast<const unsigned char*>(view.buffer.buf);
  view.size = static_cast<std::size_t>(view.buffer.len);
  return true;
}

bool parameter_from(PyObject* object, std::uint32_t& parameter) {
  PyObject* integer = PyNumber_Index(object);
  if (integer == nullptr) {
    // Only a TypeError is reworded; anything else that __index__ raises passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Format(PyExc_TypeError, "parameter must be an int, not %.100s",
                   Py_TYPE(object)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  // -1 alone does not mean failure. For 2**64 the value is -1 with overflow 1 and no exception, so
  // it falls through to the range error below.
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

bool holds_raw_bytes(const char* format) {
  if (format == nullptr) {  // plain bytes
    return true;
  }
  // strchr finds the terminating NUL too: each test asks for a character.
  if (format[0] != '\0' && std::strchr("@=<>!", format[0]) != nullptr) {
    ++format;
  }
  if (format[0] != '\0' && format[1] == '\0' &&
      std::strchr("cbBhHiIlLqQnN", format[0]) != nullptr) {
    return true;
  }
  // A count is accepted only before s: "16s" leaves "s" and passes, while "4I" leaves "I" and
  // fails.
  while (format[0] >= '0' && format[0] <= '9') {
    ++format;
  }
  return format[0] == 's' && format[1] == '\0';
}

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
  // Null marks a slot as not given, which the duplicate and required checks below rely on. The
  // slots hold borrowed references.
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
    // Keyword values follow the positional ones in args, in kwnames order: with nargs 2, the first
    // keyword's value is args[2].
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

}  // namespace pmd5::python
