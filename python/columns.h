// Columns of keys in one buffer, digested into one buffer: digest_column
// and digest_rows. Each is a METH_FASTCALL | METH_KEYWORDS function of the
// module.
#ifndef PMD5_PYTHON_COLUMNS_H
#define PMD5_PYTHON_COLUMNS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pmd5::python {

// digest_column(data, offsets, parameter=0, *, out=None, family=None)
PyObject* module_digest_column(PyObject* module, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);

// digest_rows(data, width, parameter=0, *, out=None, family=None)
PyObject* module_digest_rows(PyObject* module, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames);

}  // namespace pmd5::python

#endif  // PMD5_PYTHON_COLUMNS_H
