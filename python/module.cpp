// pmd5._pmd5, the Python module's native part, written on CPython's C API
// directly: for a short text the call itself costs more than the digest, and
// a binding layer's argument conversion would be most of it (docs/python.md
// has the measurements).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
    if (PyBytes_CheckExact(item)) {
      text.bytes =
          reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(item));
      text.size = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
    } else if (PyUnicode_Check(item)) {
      PyErr_SetString(PyExc_TypeError, strings_message);
      return false;
    } else {
      Py_buffer& buffer = call.buffers[call.buffer_count];
      if (PyObject_GetBuffer(item, &buffer, PyBUF_SIMPLE) != 0) {
        return false;
      }
      ++call.buffer_count;
      text.bytes = static_cast<const unsigned char*>(buffer.buf);
      text.size = static_cast<std::size_t>(buffer.len);
    }
    Py_INCREF(item);
    call.items[call.item_count++] = item;
  }
  return true;
}

void digest_batch(many_call& call, Py_ssize_t count) {
  std::size_t work = 0;
  for (Py_ssize_t i = 0; i < count && work < gil_release_work; ++i) {
    work += call.batch[i].size + block_size;
  }
  const auto size = static_cast<std::size_t>(count);
  if (work < gil_release_work) {
    pmd5::md5_digest_many(call.batch, size, call.digests);
    return;
  }
  const gil_released released;
  pmd5::md5_digest_many(call.batch, size, call.digests);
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
  if (call.texts == nullptr || !read_parameters(values[1], call)) {
    return nullptr;
  }
  const Py_ssize_t total = PySequence_Fast_GET_SIZE(call.texts);
  const Py_ssize_t batch_size = std::min(total, texts_per_batch);
  call.results = PyList_New(total);
  if (call.results == nullptr || !allocate(call.items, batch_size) ||
      !allocate(call.buffers, batch_size) ||
      !allocate(call.batch, batch_size) ||
      !allocate(call.digests,
                batch_size * static_cast<Py_ssize_t>(digest_size))) {
    return nullptr;
  }
  for (Py_ssize_t start = 0; start < total; start += batch_size) {
    const Py_ssize_t count = std::min(batch_size, total - start);
    if (!read_batch(call, start, count, total)) {
      return nullptr;
    }
    digest_batch(call, count);
    call.release_batch();
    for (Py_ssize_t i = 0; i < count; ++i) {
      const unsigned char* digest =
          call.digests + digest_size * static_cast<std::size_t>(i);
      PyObject* result = hex ? new_hex(digest) : new_bytes(digest);
      if (result == nullptr) {
        return nullptr;
      }
      PyList_SET_ITEM(call.results, start + i, result);
    }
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
