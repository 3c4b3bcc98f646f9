/*
 * Wraps the bridge's C++ state in capsules and hands it to asyncio as built-in functions whose
 * self is the capsule. The channel callables hold only a weak pointer to the LoopChannel, and the
 * drain callable can be marked so that its release closes the channel. The cancel-hook callable
 * owns a CancelHook and runs it at most once, outside the interpreter lock, when the future it
 * watches ends cancelled.
 */
#include "bridge/callables.hpp"

#include <new>
#include <utility>

#include "capi/objects.hpp"

namespace fenwix::py {

namespace {

constexpr const char* kChannelCapsule = "fenwix_control.channel";
constexpr const char* kHookCapsule = "fenwix_control.cancel_hook";

// The pointer is weak, so a callable that asyncio still holds does not keep the channel alive;
// once the channel is gone, every entry finds nothing and returns None.
struct ChannelBox {
  std::weak_ptr<LoopChannel> channel;
  bool closes_on_release;  // the loop's reader registration: its end means the loop closed
};

void channel_box_destructor(PyObject* capsule) {
  auto* box = static_cast<ChannelBox*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (box == nullptr) {
    PyErr_Clear();
    return;
  }
  // A closed selector loop drops its reader registrations, and only then
  // does this callable go; so the loop can never drain again.
  if (box->closes_on_release) {
    if (ChannelPtr channel = box->channel.lock()) channel->close_delivery();
  }
  delete box;
}

void hook_destructor(PyObject* capsule) {
  auto* hook = static_cast<CancelHook*>(PyCapsule_GetPointer(capsule, kHookCapsule));
  if (hook == nullptr) {
    PyErr_Clear();
    return;
  }
  delete hook;
}

ChannelPtr channel_of(PyObject* capsule) {
  auto* box = static_cast<ChannelBox*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (box == nullptr) return nullptr;
  return box->channel.lock();
}

// Python errors left over from a drain are reported as unraisable here, because returning None
// with an error still set would be turned into a SystemError.
PyObject* drain_entry(PyObject* capsule, PyObject*) {
  ChannelPtr channel = channel_of(capsule);
  if (channel == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  try {
    channel->drain();
  } catch (...) {
    // Nothing in a drain throws but allocation; the batch is gone either way.
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  Py_RETURN_NONE;
}

PyObject* loop_gone_entry(PyObject* capsule, PyObject*) {
  ChannelPtr channel = channel_of(capsule);
  if (channel == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  forget_loop(channel);
  Py_RETURN_NONE;
}

PyObject* future_done_entry(PyObject* capsule, PyObject* future) {
  auto* hook = static_cast<CancelHook*>(PyCapsule_GetPointer(capsule, kHookCapsule));
  if (hook == nullptr || !*hook) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // The hook is moved out and emptied before anything else, so it runs at most once; a repeated
  // call finds it empty and returns None.
  CancelHook run = std::move(*hook);
  *hook = nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, names().cancelled));
  // A failure from cancelled() or from its truth test becomes this callback's exception, and the
  // hook, already taken, is not run.
  if (!cancelled) return nullptr;
  const int is_cancelled = PyObject_IsTrue(cancelled.get());
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) {
    // The hook reaches into the background runtime, which may take its own
    // locks; never hold the interpreter lock across that.
    GilRelease unlocked;
    try {
      run();
    } catch (...) {
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {
    "_deliver", drain_entry, METH_NOARGS,
    "_deliver()\n--\n\nDeliver the outcomes queued for this event loop."};
PyMethodDef g_loop_gone_def = {
    "_loop_gone", loop_gone_entry, METH_O,
    "_loop_gone(ref)\n--\n\nForget an event loop that no longer exists."};
PyMethodDef g_future_done_def = {
    "_future_done", future_done_entry, METH_O,
    "_future_done(future)\n--\n\nRun the cancellation hook of a cancelled future."};

// If the capsule cannot be made, the box is freed here, since no destructor owns it yet;
// PyCFunction_New takes its own reference to the capsule.
Ref channel_callable(PyMethodDef* def, const ChannelPtr& channel) {
  auto* box = new (std::nothrow) ChannelBox{channel, false};
  if (box == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  Ref capsule = Ref::steal(PyCapsule_New(box, kChannelCapsule, channel_box_destructor));
  if (!capsule) {
    delete box;
    return {};
  }
  return Ref::steal(PyCFunction_New(def, capsule.get()));
}

}  // namespace

Ref drain_callable(const ChannelPtr& channel) { return channel_callable(&g_drain_def, channel); }

// This only sets a flag, which the capsule destructor reads; if the self is not a channel capsule,
// the lookup error is cleared and nothing changes.
void closes_channel_on_release(PyObject* drain_callable) {
  auto* box = static_cast<ChannelBox*>(
      PyCapsule_GetPointer(PyCFunction_GET_SELF(drain_callable), kChannelCapsule));
  if (box != nullptr) {
    box->closes_on_release = true;
  } else {
    PyErr_Clear();
  }
}

Ref loop_gone_callable(const ChannelPtr& channel) {
  return channel_callable(&g_loop_gone_def, channel);
}

// The heap hook is freed by hook_destructor when asyncio drops the callable, whether or not it
// ever ran.
Ref cancel_hook_callable(CancelHook hook) {
  auto* owned = new (std::nothrow) CancelHook(std::move(hook));
  if (owned == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  Ref capsule = Ref::steal(PyCapsule_New(owned, kHookCapsule, hook_destructor));
  if (!capsule) {
    delete owned;
    return {};
  }
  return Ref::steal(PyCFunction_New(&g_future_done_def, capsule.get()));
}

}  // namespace fenwix::py
