/*
 * Keeps process-wide Python objects: interned attribute names in one `Names` struct, and three
 * asyncio attributes. `init_process_objects` fills the names once and then publishes `g_ready`
 * with release ordering, so a later call that sees it skips the work. `names()` hands out
 * `g_names` by const reference. The asyncio attributes are fetched lazily through `keep_once` into
 * atomic slots. None of these objects is ever released.
 */
#include "capi/objects.hpp"

namespace fenwix::py {

namespace {

Names g_names{};
std::atomic<bool> g_ready{false};

bool intern_names() {
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&g_names.add_done_callback, "add_done_callback"},
      {&g_names.add_note, "add_note"},
      {&g_names.add_reader, "add_reader"},
      {&g_names.asyncio_future_blocking, "_asyncio_future_blocking"},
      {&g_names.call_soon_threadsafe, "call_soon_threadsafe"},
      {&g_names.cancel, "cancel"},
      {&g_names.cancelled, "cancelled"},
      {&g_names.close, "close"},
      {&g_names.code, "code"},
      {&g_names.create_future, "create_future"},
      {&g_names.done, "done"},
      {&g_names.exception, "exception"},
      {&g_names.is_closed, "is_closed"},
      {&g_names.dunder_await, "__await__"},
      {&g_names.kind, "kind"},
      {&g_names.payload, "payload"},
      {&g_names.set_exception, "set_exception"},
      {&g_names.set_result, "set_result"},
  };
  for (const Entry& entry : entries) {
    // A filled slot is skipped, so a retry after an earlier failed run interns only the missing
    // names and leaks none.
    if (*entry.slot != nullptr) continue;
    PyObject* name = PyUnicode_InternFromString(entry.text);
    // Returns with Python's error still set; `g_ready` stays false, so the next call tries again.
    if (name == nullptr) return false;
    *entry.slot = name;
  }
  return true;
}

PyObject* asyncio_attribute(std::atomic<PyObject*>& slot, const char* name) {
  return keep_once(slot, [name]() -> PyObject* {
    // A failed import leaves its error set and makes `make()` return null, so the slot stays empty
    // and the next call retries.
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), name) : nullptr;
  });
}

std::atomic<PyObject*> g_get_running_loop{nullptr};
std::atomic<PyObject*> g_ensure_future{nullptr};
std::atomic<PyObject*> g_cancelled_error{nullptr};

}  // namespace

bool init_process_objects() {
  // Module execution runs with the lock held, one module object at a time.
  if (g_ready.load(std::memory_order_acquire)) return true;
  if (!intern_names()) return false;
  g_ready.store(true, std::memory_order_release);
  return true;
}

const Names& names() noexcept { return g_names; }

PyObject* asyncio_get_running_loop() {
  return asyncio_attribute(g_get_running_loop, "get_running_loop");
}
PyObject* asyncio_ensure_future() { return asyncio_attribute(g_ensure_future, "ensure_future"); }
PyObject* asyncio_cancelled_error() {
  return asyncio_attribute(g_cancelled_error, "CancelledError");
}

}  // namespace fenwix::py
