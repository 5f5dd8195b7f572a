// Rows of typed values (docs/rows.md): one row from a Python sequence, the
// fingerprint and the buckets of digests (rows.cpp), and the rows of a
// pandas frame many at once (frames.cpp). Each module_ function is a
// METH_FASTCALL | METH_KEYWORDS function of the module.
#ifndef PMD5_PYTHON_ROWS_H
#define PMD5_PYTHON_ROWS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace pmd5::python {

// One value of a row as the encoding takes it.
struct row_value {
  enum kind_type : unsigned char { null, integer, real, text, bytes };
  kind_type kind = null;
  std::int64_t integer_value = 0;
  double real_value = 0;
  const unsigned char* data = nullptr;  // text (UTF-8) or bytes
  std::size_t size = 0;
};

enum class read_status { ok, failed, unsupported, out_of_range };

// Reads None, bool, int, float, str (as UTF-8) or a bytes-like object of
// bytes into value. A bytes-like object other than bytes is read through
// buffer, which the caller releases after the value's last use when
// buffer_taken; text and bytes point into the object, which the caller
// holds as long. failed leaves a Python exception set (a str with a lone
// surrogate, a buffer that cannot be had); unsupported and out_of_range
// (an int outside int64) leave it to the caller to say where.
read_status read_row_value(PyObject* object, row_value& value,
                           Py_buffer& buffer, bool& buffer_taken);

// Sets the exception for an unsupported or out-of-range object; where
// names its place, as "values[3]" or "column 'a', row 3".
void set_row_value_error(read_status status, PyObject* object,
                         const char* where);

// digest_row(values, parameter=0)
PyObject* module_digest_row(PyObject* module, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames);

// fingerprint(digests)
PyObject* module_fingerprint(PyObject* module, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames);

// bucket(digest, n)
PyObject* module_bucket(PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

// buckets(digests, n, *, out=None)
PyObject* module_buckets(PyObject* module, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames);

// _digest_frame(columns, rows, parameter=0, *, what="fingerprint", out=None,
// buckets=None): pmd5.pandas' way in (frames.cpp).
PyObject* module_digest_frame(PyObject* module, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames);

// The bucket count n of bucket() and buckets(): 1 .. 2^63 - 1.
bool bucket_count_from(PyObject* object, std::uint64_t& n);

// Whether a buffer's items are 8-byte integers in native byte order,
// signed or not, which may take buckets (each below 2^63).
bool holds_native_int64(const Py_buffer& buffer);

// Writes the buckets of count digests as native uint64 at out, which need
// not be aligned.
void write_buckets(const unsigned char* digests, std::size_t count,
                   std::uint64_t n, unsigned char* out);

}  // namespace pmd5::python

#endif  // PMD5_PYTHON_ROWS_H
