// What the parts of pmd5._pmd5 share: the bytes of an argument, its
// parameter, matching arguments to names, and the digests as Python objects.
#ifndef PMD5_PYTHON_ARGUMENTS_H
#define PMD5_PYTHON_ARGUMENTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace pmd5::python {

// Below this many bytes of work a call keeps the GIL: letting it go and
// taking it back costs more than digesting them.
constexpr std::size_t gil_release_work = 2048;

constexpr std::size_t digest_size = 16;
constexpr std::size_t block_size = 64;
constexpr const char* strings_message =
    "Strings must be encoded before hashing";

// Texts are digested a batch at a time: the batch's arrays are allocated once
// per call and stay in the cache, where arrays as long as the whole input
// would cost a page fault every few hundred texts. A batch is long enough
// that the lanes rarely wait between batches.
constexpr Py_ssize_t texts_per_batch = 2048;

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

// An ASCII string's data has room for its terminating NUL, which pmd5_hex
// writes too.
PyObject* new_hex(const unsigned char* digest);

inline PyObject* new_bytes(const unsigned char* digest) {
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

bool view_bytes(PyObject* object, bytes_view& view);

inline void release(bytes_view& view) {
  if (view.holds_buffer) {
    PyBuffer_Release(&view.buffer);
    view.holds_buffer = false;
  }
}

// An int in 0 .. 2^32 - 1, or any object with __index__ (a NumPy integer).
// The range is checked here: a wider parameter must not wrap silently.
bool parameter_from(PyObject* object, std::uint32_t& parameter);

// Whether two byte ranges share a byte.
inline bool overlaps(const void* a, std::size_t a_size, const void* b,
                     std::size_t b_size) {
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  return a_size > 0 && b_size > 0 && a_start < b_start + b_size &&
         b_start < a_start + a_size;
}

// Whether a buffer of items of this struct-module format may take digests:
// bytes, integers of any width and byte order, or byte strings ("16s").
// Others would be left holding what is no value of their type, such as an
// object array's pointers.
bool holds_raw_bytes(const char* format);

// Matches a vectorcall's arguments to names: the first positional_count may
// come by position, all by keyword; the first required_count must be given.
// Arguments not given stay null.
bool parse_arguments(const char* function, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t name_count,
                     Py_ssize_t positional_count, Py_ssize_t required_count,
                     PyObject** values);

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

// An array of count items from Python's allocator; false, with MemoryError
// set, if there is no memory for it.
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

}  // namespace pmd5::python

#endif  // PMD5_PYTHON_ARGUMENTS_H
