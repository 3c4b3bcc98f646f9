/*
 * Implements UnlessClosed, a GC-tracked heap type whose instances hold a handler's awaitable and a
 * shared closed flag. Its one behaviour beyond memory management is `__await__`. While the flag is
 * unset, that slot forwards to the wrapped object's own `__await__`. Once the flag is set, it
 * closes the wrapped object and returns an iterator over an empty tuple instead.
 * init_unless_closed_type must run first: it publishes the type in g_type, which
 * make_unless_closed reads before allocating. The flag is a C++ member, so it is built with
 * placement new and destroyed by hand.
 */
#include "dispatch/unless_closed.hpp"

#include <new>

namespace fenwix::py {

namespace {

// Instance layout: the Python header, an owned strong reference to the wrapped awaitable, and the
// flag, whose memory tp_alloc hands over raw and zeroed rather than constructed.
struct UnlessClosedObject {
  PyObject_HEAD
  PyObject* awaitable;
  ClosedFlag closed;
};

// Null until init_unless_closed_type stores the type; make_unless_closed turns a null here into
// RuntimeError.
std::atomic<PyTypeObject*> g_type{nullptr};

UnlessClosedObject* as_wrapper(PyObject* self) { return reinterpret_cast<UnlessClosedObject*>(self); }

// Instances of a heap type hold a reference to their type, so the collector must be shown it
// alongside the awaitable.
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_wrapper(self)->awaitable);
  return 0;
}

// Only the awaitable is cleared: the flag holds no Python object and cannot be part of a reference
// cycle.
int wrapper_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->awaitable);
  return 0;
}

// Untracking comes first so the collector never sees a half-torn object; the type reference is
// dropped last because tp_free is read from it.
void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  as_wrapper(self)->closed.~ClosedFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* wrapper_await(PyObject* self) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  // Null only after wrapper_clear has run, for example when the collector broke a cycle through
  // this object.
  if (wrapper->awaitable == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "UnlessClosed has no awaitable");
    return nullptr;
  }
  // Read once: a coroutine that has started runs to its end even if its
  // object is closed meanwhile.
  if (!wrapper->closed || !wrapper->closed->load(std::memory_order_seq_cst)) {
    return PyObject_CallMethodNoArgs(wrapper->awaitable, names().dunder_await);
  }
  // The flag is set: call `close()` if the object has one; a missing attribute is not an error,
  // but a failing lookup or call propagates.
  PyObject* close = nullptr;
  if (PyObject_GetOptionalAttr(wrapper->awaitable, names().close, &close) < 0) return nullptr;
  if (close != nullptr) {
    Ref close_ref = Ref::steal(close);
    Ref ignored = Ref::steal(PyObject_CallNoArgs(close_ref.get()));
    if (!ignored) return nullptr;
  }
  // The empty tuple's iterator raises StopIteration with no value on its first step, so the await
  // expression yields None at once.
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_GetIter(empty.get());
}

PyType_Slot wrapper_slots[] = {
    {Py_tp_doc, const_cast<char*>("Runs a handler's awaitable unless its owner was closed first.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_am_await, reinterpret_cast<void*>(wrapper_await)},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "fenwix_control.UnlessClosed",
    sizeof(UnlessClosedObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    wrapper_slots,
};

}  // namespace

bool init_unless_closed_type() {
  // Kept for the rest of the process: objects of it may outlive any module object.
  auto make = [] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec)); };
  return keep_once(g_type, make) != nullptr;
}

Ref make_unless_closed(Ref awaitable, ClosedFlag closed) {
  PyTypeObject* type = g_type.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "fenwix_control is not initialised");
    return {};
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return {};
  UnlessClosedObject* wrapper = as_wrapper(self);
  // Built before the object is returned, because wrapper_dealloc destroys the flag
  // unconditionally.
  new (&wrapper->closed) ClosedFlag(std::move(closed));
  // Ownership of the awaitable moves into the object; on the earlier failure paths the Ref
  // releases it as usual.
  wrapper->awaitable = awaitable.release();
  return Ref::steal(self);
}

}  // namespace fenwix::py
