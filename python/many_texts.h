// Many texts at once, each its own Python object: digest_many,
// hexdigest_many and _digest_texts, pmd5.pandas' way in. Each is a
// METH_FASTCALL | METH_KEYWORDS function of the module.
#ifndef PMD5_PYTHON_MANY_TEXTS_H
#define PMD5_PYTHON_MANY_TEXTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pmd5::python {

// digest_many(texts, parameter=0)
PyObject* module_digest_many(PyObject* module, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames);

// hexdigest_many(texts, parameter=0)
PyObject* module_hexdigest_many(PyObject* module, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);

// _digest_texts(texts, parameter=0, *, out=None, hex=False, missing=None,
// na=(), replace=False, scalars=None)
PyObject* module_digest_texts(PyObject* module, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames);

}  // namespace pmd5::python

#endif  // PMD5_PYTHON_MANY_TEXTS_H
