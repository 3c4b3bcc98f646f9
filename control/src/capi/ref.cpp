#include "capi/ref.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "capi/interpreter.hpp"

namespace fenwix::py {

// ---------------------------------------------------------------------------
// Deferred-release pool

namespace {

// Heap-allocated and never destroyed: runtime threads may still drop
// references while static destructors run at process exit.
struct DeferredPool {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};
};

DeferredPool& deferred_pool() {
  static DeferredPool* pool = new DeferredPool;
  return *pool;
}

void park(PyObject* object) noexcept {
  DeferredPool& pool = deferred_pool();
  try {
    std::lock_guard lock(pool.mutex);
    pool.objects.push_back(object);
    pool.nonempty.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // Out of memory while parking a reference: leaking it is harmless.
  }
}

}  // namespace

void AnyThreadRef::drop(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (holds_interpreter()) {
    Py_DECREF(object);
    return;
  }
  // Past this point the interpreter may be tearing itself down; a leak is
  // the only safe outcome.
  if (interpreter_going_away()) return;
  park(object);
}

void defer_release(Ref ref) noexcept {
  if (PyObject* object = ref.release()) park(object);
}

void release_deferred_refs() noexcept {
  DeferredPool& pool = deferred_pool();
  if (!pool.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pool.mutex);
    batch.swap(pool.objects);
    pool.nonempty.store(false, std::memory_order_relaxed);
  }
  // Releasing may run finalisers that drop further references; they are
  // on this thread, which holds the lock, so they are released directly.
  for (PyObject* object : batch) Py_DECREF(object);
}

std::size_t deferred_ref_count() noexcept {
  DeferredPool& pool = deferred_pool();
  std::lock_guard lock(pool.mutex);
  return pool.objects.size();
}

}  // namespace fenwix::py
