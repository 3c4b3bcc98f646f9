// The Python objects the module keeps for the whole process: interned names,
// asyncio's functions and classes, and the module's own types and exception.
//
// Each is made once and never released: background threads may still use
// them while the interpreter exits, and objects of a type made by an earlier
// module object (a re-import) may outlive it. `init_process_objects` makes
// what can be made up front, at module execution; the types and the
// exception are registered by the code that creates them.
#pragma once

#include <atomic>

#include "capi/ref.hpp"

namespace fenwix::py {

// ---------------------------------------------------------------------------
// Interned names used on hot paths

// Attribute and method names, interned by `init_process_objects` (at
// module execution) and never released.
struct Names {
  PyObject* add_done_callback;
  PyObject* add_note;
  PyObject* add_reader;
  PyObject* asyncio_future_blocking;  // "_asyncio_future_blocking" of an asyncio future
  PyObject* call_soon_threadsafe;
  PyObject* cancel;
  PyObject* cancelled;
  PyObject* close;
  PyObject* code;
  PyObject* create_future;
  PyObject* done;
  PyObject* exception;
  PyObject* is_closed;
  PyObject* dunder_await;
  PyObject* kind;
  PyObject* payload;
  PyObject* set_exception;
  PyObject* set_result;
};
const Names& names() noexcept;


// Interns the names, once per process. False with a Python error set on
// failure. Needs the lock.
bool init_process_objects();

// The one way the module keeps an object of its own for the process: the
// object in `slot` if there is one, else `make()` (a new reference, or null
// with a Python error set), stored there unless another thread stored one
// first; that one then wins and ours is dropped. Borrowed. Needs the lock.
template <class T, class Make>
T* keep_once(std::atomic<T*>& slot, Make make) {
  if (T* kept = slot.load(std::memory_order_acquire)) return kept;
  T* made = make();
  if (made == nullptr) return nullptr;
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(reinterpret_cast<PyObject*>(made));
  return expected;
}

// What asyncio offers that the module uses, looked up on first use (so
// that importing the module does not import asyncio). Borrowed; null with a
// Python error set if the lookup fails. Need the lock.
PyObject* asyncio_get_running_loop();
PyObject* asyncio_ensure_future();
PyObject* asyncio_cancelled_error();  // the class asyncio.CancelledError

}  // namespace fenwix::py
