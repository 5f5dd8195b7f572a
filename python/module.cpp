// pmd5._pmd5, the Python module's native part, written on CPython's C API
// directly: for a short text the call itself costs more than the digest, and
// a binding layer's argument conversion would be most of it (docs/python.md
// has the measurements).
//
// This file holds one text (digest, hexdigest), the hash object (new) and
// the module's table; many_texts.cpp the calls on many texts; columns.cpp
// the calls on columns; arguments.cpp what they share.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>
#include <pmd5/pmd5.h>

#include "arguments.h"
#include "columns.h"
#include "many_texts.h"
#include "rows.h"

namespace pmd5::python {
namespace {

// md5_update takes at most 2^32 - 1 bytes a call.
void update_all(pmd5::md5_context& context, const unsigned char* bytes,
                std::size_t size) {
  // A power of two below the limit, and a multiple of MD5's 64-byte block, so a split never leaves
  // a partial block behind that was not there before. 5 GiB go in as runs of 2 GiB, 2 GiB and 1
  // GiB; zero bytes make no call at all.
  constexpr std::size_t max_update = std::size_t{1} << 31;
  while (size > 0) {
    const std::size_t run = std::min(size, max_update);
    // The cast loses nothing, since run is at most 2^31.
    pmd5::md5_update(context, bytes, static_cast<std::uint32_t>(run));
    bytes += run;
    size -= run;
  }
}

// --- one text ---------------------------------------------------------------

void digest_view(const bytes_view& view, std::uint32_t parameter,
                 unsigned char* digest) {
  // Letting go of the GIL and taking it back has a cost of its own, so a short text keeps it.
  if (view.size < gil_release_work) {
    pmd5::md5_digest(view.bytes, view.size, parameter, digest);
    return;
  }
  // Held to the end of the function, so the caller has the GIL again when it releases the view and
  // builds the result. Nothing in between may touch a Python object.
  const gil_released released;
  pmd5::md5_digest(view.bytes, view.size, parameter, digest);
}

// digest(data, parameter=0) and hexdigest(data, parameter=0).
PyObject* digest_one(const char* function, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, bool hex) {
  // The order of names fixes the order of values. The three numbers passed with them are the count
  // of names, how many may be given by position and how many are required: here 2, 2 and 1, so
  // parameter may come either way or be left out.
  static const char* const names[] = {"data", "parameter"};
  PyObject* values[2];
  if (!parse_arguments(function, args, nargs, kwnames, names, 2, 2, 1,
                       values)) {
    return nullptr;
  }
  std::uint32_t parameter = 0;
  // An argument left out is a null pointer here, and parameter keeps its default of 0.
  if (values[1] != nullptr && !parameter_from(values[1], parameter)) {
    return nullptr;
  }
  // The view is taken last, after everything else that can fail, so the early returns above have
  // nothing to release. From here on each path must release it once.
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

// --- the hash object --------------------------------------------------------

// As hashlib's objects: an update of gil_release_work bytes or more runs
// without the GIL and first gives the object a lock, which from then on
// every use of the context takes, so that one object may be shared by
// threads.
struct hash_object {
  // Must stay the first member: as_hash casts between PyObject* and hash_object*, which relies on
  // both having the same address.
  PyObject ob_base;
  pmd5::md5_context context;
  // Set when the object is made and not changed after, so it is read without the lock.
  std::uint32_t parameter;
  // Null until the first long update. Once set it stays until hash_dealloc frees it, so a thread
  // that found it set can rely on it while it holds a reference to the object.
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
  // Tries without waiting first, so that a free lock costs no release of the GIL. With no lock the
  // GIL alone guards the context, and the caller must then keep it until unlock.
  if (self->lock == nullptr ||
      PyThread_acquire_lock(self->lock, NOWAIT_LOCK) != 0) {
    return;
  }
  const gil_released released;
  // The thread gets the lock here and only then waits for the GIL, as released goes out of scope.
  // A second thread that has the GIL and wants the lock therefore must not block while keeping the
  // GIL: the two would wait for each other for ever.
  PyThread_acquire_lock(self->lock, WAIT_LOCK);
}

void unlock(hash_object* self) {
  // Gives the same answer as the test in lock, because a caller without a lock has kept the GIL in
  // between and no other thread could create one.
  if (self->lock != nullptr) {
    PyThread_release_lock(self->lock);
  }
}

hash_object* new_hash() {
  // PyObject_New sets up the object header and leaves the other fields as they are in memory. The
  // lock must be null before anything can drop the object, or hash_dealloc would free a stray
  // pointer; context and parameter are left for the caller to fill.
  hash_object* self = PyObject_New(hash_object, &hash_type);
  if (self != nullptr) {
    self->lock = nullptr;
  }
  return self;
}

// Runs when the last reference is gone. A thread inside a method holds a reference through its
// call, so the lock is not in use here.
void hash_dealloc(PyObject* object) {
  hash_object* self = as_hash(object);
  if (self->lock != nullptr) {
    PyThread_free_lock(self->lock);
  }
  // The counterpart of PyObject_New. The type is static, so there is no reference to it to give
  // back.
  PyObject_Free(self);
}

// Shared by update() and new(). Returns false with a Python exception set if data gives no view of
// its bytes, in which case the context and the lock are untouched.
bool update_hash(hash_object* self, PyObject* data) {
  bytes_view view;
  if (!view_bytes(data, view)) {
    return false;
  }
  if (view.size < gil_release_work) {
    // Even a short update must take the lock if there is one, since a long update in another
    // thread may be at work on the context without the GIL.
    lock(self);
    update_all(self->context, view.bytes, view.size);
    unlock(self);
  } else {
    // Tested and set under the GIL, so two threads cannot each create a lock. Nobody can be
    // halfway through the context at this moment either: without a lock, a use of it keeps the GIL
    // from start to end.
    if (self->lock == nullptr) {
      // Without a lock (no memory for one) the update keeps the GIL.
      self->lock = PyThread_allocate_lock();
    }
    if (self->lock == nullptr) {
      update_all(self->context, view.bytes, view.size);
    } else {
      // The GIL goes first and the lock is taken after, the order that avoids the deadlock
      // described in lock. The lock is given back before the GIL is taken again, when released
      // leaves its scope.
      const gil_released released;
      PyThread_acquire_lock(self->lock, WAIT_LOCK);
      update_all(self->context, view.bytes, view.size);
      PyThread_release_lock(self->lock);
    }
  }
  // Released after the last read of view.bytes, and with the GIL held again on both branches.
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
  // The lock covers just the copying. Finishing pads and closes a context, so it is done on the
  // private copy, and update() may go on with the original; asking for the digest twice in a row
  // gives the same result.
  lock(self);
  copy = self->context;
  unlock(self);
  pmd5::md5_final(copy);
}

PyObject* hash_digest(PyObject* self, PyObject* /*unused*/) {
  pmd5::md5_context copy;
  final_digest(as_hash(self), copy);
  // md5_final leaves the 16 bytes in the context itself, so the copy has to outlive this call.
  return new_bytes(copy.digest);
}

PyObject* hash_hexdigest(PyObject* self, PyObject* /*unused*/) {
  pmd5::md5_context copy;
  final_digest(as_hash(self), copy);
  return new_hex(copy.digest);
}

PyObject* hash_copy(PyObject* object, PyObject* /*unused*/) {
  hash_object* self = as_hash(object);
  // Made before the lock is taken, so a failed allocation has nothing to unlock.
  hash_object* copy = new_hash();
  if (copy == nullptr) {
    return nullptr;
  }
  // Only the source needs locking: no other thread knows the new object yet. It starts with no
  // lock of its own and gets one at its first long update.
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
  // An unsigned conversion, so that the upper half of the range stays positive: 2**32 - 1 comes
  // back as 4294967295, not -1.
  return PyLong_FromUnsignedLong(as_hash(self)->parameter);
}

// new(data=b"", *, parameter=0)
PyObject* module_new(PyObject* /*module*/, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "parameter"};
  PyObject* values[2];
  // Two names, one by position, none required: parameter can be given by keyword only, and new()
  // with no arguments is valid.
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
  // Has to come before update_hash, which adds to a context already started. A long data argument
  // gives the object its lock right away.
  pmd5::md5_init(self->context, parameter);
  self->parameter = parameter;
  if (values[0] != nullptr && !update_hash(self, values[0])) {
    // Drops the sole reference, so hash_dealloc runs and also frees a lock that the update may
    // have created.
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// --- the module -------------------------------------------------------------

template <typename Function>
PyCFunction as_method(Function function) {
  // The table has one pointer type for all calling conventions, and CPython casts back by the
  // entry's flags. An entry that goes through here must therefore carry METH_FASTCALL |
  // METH_KEYWORDS, or the function would be called with the wrong arguments. The step by way of
  // void (*)() keeps GCC from warning about the cast.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The first line of a docstring up to the "--" is what CPython parses into __text_signature__, for
// help() and inspect; it must keep that exact form. The entry of nulls ends the table.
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

// The second function of an entry is the setter. It is null throughout, so assigning to one of
// these attributes raises AttributeError.
PyGetSetDef hash_getset[] = {
    {"name", hash_name, nullptr, "The name of the digest, 'pmd5'.", nullptr},
    {"digest_size", hash_digest_size, nullptr,
     "The size of a digest in bytes, 16.", nullptr},
    {"block_size", hash_block_size, nullptr,
     "The size of MD5's block in bytes, 64.", nullptr},
    {"parameter", hash_parameter, nullptr,
     "The parameter the digest was started with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The signatures here are text alone: the names, defaults and keyword-only marks that hold are
// those each function gives to parse_arguments, so a change there needs one here too.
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
     "              hex=False, missing=None, na=(), replace=False,\n"
     "              scalars=None)\n"
     "--\n\n"
     "For pmd5.pandas: digest_many() that also takes str texts, as\n"
     "UTF-8; with out writes the digests into that buffer; with missing,\n"
     "a writable buffer of a byte per text, marks there the texts that\n"
     "are None, a float NaN or in na, or instances of the type scalars\n"
     "(not bytes or str) unequal to themselves, and does not digest them;\n"
     "other instances of scalars raise TypeError; with replace, puts the\n"
     "results in the list texts in place of the texts and returns it."},
    {"digest_row", as_method(module_digest_row), METH_FASTCALL | METH_KEYWORDS,
     "digest_row($module, /, values, parameter=0)\n--\n\n"
     "Return the row digest of values, a sequence of None, bool, int,\n"
     "float, str and bytes-like objects, as 16 bytes (docs/rows.md)."},
    {"fingerprint", as_method(module_fingerprint),
     METH_FASTCALL | METH_KEYWORDS,
     "fingerprint($module, /, digests)\n--\n\n"
     "Return the fingerprint of digests, a buffer of 16 * n bytes (row\n"
     "digests or fingerprints), as 16 bytes: their sum as unsigned\n"
     "128-bit big-endian integers, modulo 2**128."},
    {"bucket", as_method(module_bucket), METH_FASTCALL | METH_KEYWORDS,
     "bucket($module, /, digest, n)\n--\n\n"
     "Return the bucket of a 16-byte digest among n (1 to 2**63 - 1): its\n"
     "first 8 bytes as an unsigned big-endian integer, modulo n."},
    {"buckets", as_method(module_buckets), METH_FASTCALL | METH_KEYWORDS,
     "buckets($module, /, digests, n, *, out=None)\n--\n\n"
     "Return the bucket of each digest of a buffer of 16 * k bytes as an\n"
     "array.array('Q'), or write them into out, a writable C-contiguous\n"
     "buffer of k native 8-byte integers (uint64 or int64), and return\n"
     "out."},
    {"_digest_frame", as_method(module_digest_frame),
     METH_FASTCALL | METH_KEYWORDS,
     "_digest_frame($module, /, columns, rows, parameter=0, *,\n"
     "              what='fingerprint', out=None, buckets=None)\n--\n\n"
     "For pmd5.pandas: the row digests of columns of buffers."},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 says that the module keeps its state in globals, here hash_type, and so does not
// support being set up anew for each subinterpreter.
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

PyObject* create_module() {
  // PyModule_AddType takes the part after the last dot as the attribute name, so the type appears
  // in the module as Hash; the part before it becomes the type's __module__.
  hash_type.tp_name = "pmd5.Hash";
  hash_type.tp_basicsize = sizeof(hash_object);
  hash_type.tp_dealloc = hash_dealloc;
  // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so an instance is exactly a
  // hash_object as new_hash made it.
  hash_type.tp_flags = Py_TPFLAGS_DEFAULT;
  hash_type.tp_doc =
      "A digest in progress, made by pmd5.new(); hashlib's interface.";
  hash_type.tp_methods = hash_methods;
  hash_type.tp_getset = hash_getset;
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) {
    return nullptr;
  }
  // PyModule_AddType also readies the type, so the fields above must be filled in by now. Each
  // call returns non-zero with an exception set on failure; the module is then dropped and the
  // import raises it.
  if (PyModule_AddType(module, &hash_type) != 0 ||
      PyModule_AddStringConstant(module, "__version__", PMD5_VERSION) != 0 ||
      PyModule_AddStringConstant(module, "engine", pmd5_engine()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace
}  // namespace pmd5::python

// The name Python looks for in _pmd5.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
PyMODINIT_FUNC PyInit__pmd5() { return pmd5::python::create_module(); }
