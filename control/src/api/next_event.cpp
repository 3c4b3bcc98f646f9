#include "api/next_event.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "bridge/bridge.hpp"
#include "capi/methods.hpp"
#include "convert/errors.hpp"
#include "convert/json_convert.hpp"
#include "capi/interpreter.hpp"

namespace fenwix::py {

namespace {

using fenwix::EventStream;

enum class State : std::uint8_t {
  Fresh,    // not stepped yet
  Waiting,  // queued on the stream, `wake` yielded to the task
  Done,     // returned, raised or closed
};

struct NextEventObject {
  PyObject_HEAD
  std::shared_ptr<EventStream> stream;
  Ref wake;  // while waiting: the future the stream resolves when this read's turn comes
  EventStream::ReaderId reader;
  State state;
};

std::atomic<PyTypeObject*> g_type{nullptr};

NextEventObject* as_read(PyObject* self) { return reinterpret_cast<NextEventObject*>(self); }

// The stream's wake-up for a waiting read: resolves its future (with None,
// on the loop's thread). Destroyed unrun, when the read gave up, it leaves
// the future alone: only the read itself was waiting on it.
struct WakeFuture {
  Completion done;

  explicit WakeFuture(Completion completion) : done(std::move(completion)) {}
  WakeFuture(WakeFuture&&) noexcept = default;
  WakeFuture& operator=(WakeFuture&&) = delete;
  ~WakeFuture() { std::move(done).forget(); }

  void operator()() {
    std::move(done).resolve([]() -> PyObject* { return Py_NewRef(Py_None); });
  }
};

// Ends the read, taking nothing: a turn it was given passes to the next
// reader.
void finish(NextEventObject* read) {
  if (read->state == State::Waiting) read->stream->withdraw(read->reader);
  read->state = State::Done;
  read->wake.reset();
}

// The names of the known kinds, made once: most events are of one of them.
std::array<std::atomic<PyObject*>, fenwix::kNamedEventKinds> g_kind_names{};

Ref kind_name(const fenwix::SipEvent& kind) {
  const auto index = static_cast<std::size_t>(kind.kind);
  if (index >= g_kind_names.size()) return str_from_utf8(kind.name());
  PyObject* name = keep_once(g_kind_names[index], [&]() -> PyObject* {
    PyObject* made = str_from_utf8(kind.name()).release();
    if (made != nullptr) PyUnicode_InternInPlace(&made);
    return made;
  });
  return name != nullptr ? Ref::borrow(name) : Ref{};
}

// {"kind": name, "payload": payload}, or None at the end of the stream.
PyObject* event_object(std::optional<fenwix::CallEvent>& event) {
  if (!event) return Py_NewRef(Py_None);
  Ref kind = kind_name(event->kind);
  if (!kind) return nullptr;
  Ref payload = json_text_to_py(event->payload);
  if (!payload) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItem(dict.get(), names().kind, kind.get()) < 0 ||
      PyDict_SetItem(dict.get(), names().payload, payload.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// One step of the coroutine: its event (PYGEN_RETURN), the future to wait
// on (PYGEN_NEXT), or an error.
PySendResult step(NextEventObject* read, PyObject** result) {
  *result = nullptr;
  if (read->state == State::Done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (interpreter_going_away()) {
    finish(read);
    Ref gone = interpreter_gone();
    if (gone) PyErr_SetRaisedException(gone.release());
    return PYGEN_ERROR;
  }
  EventStream::Read got;
  if (read->state == State::Fresh) {
    got = read->stream->try_read();
    if (!got.ready) {
      // Waits on the loop that runs it (in a handler's dispatch, the
      // handler's loop).
      std::optional<Pending> pending = Pending::create({"Call", "next_event"});
      if (!pending) {
        read->state = State::Done;
        return PYGEN_ERROR;
      }
      // An event may have come meanwhile: then nothing is queued, and the
      // unseen future is forgotten with the wake-up.
      got = read->stream->read_or_wait(WakeFuture(std::move(pending->completion)), read->reader);
      if (!got.ready) {
        read->wake = std::move(pending->future);
        read->state = State::Waiting;
      }
    }
  } else {
    got = read->stream->take(read->reader);
    if (!got.ready) {
      // Resumed before its turn came: that is only right while the future
      // is still pending (a caller stepping the coroutine by hand).
      Ref done = Ref::steal(PyObject_CallMethodNoArgs(read->wake.get(), names().done));
      const int is_done = done ? PyObject_IsTrue(done.get()) : -1;
      if (is_done != 0) {
        finish(read);
        if (is_done > 0) {
          PyErr_SetString(PyExc_RuntimeError, "next_event() was resumed before its event came");
        }
        return PYGEN_ERROR;
      }
    }
  }
  if (got.ready) {
    read->state = State::Done;
    read->wake.reset();
    *result = event_object(got.event);
    return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
  }
  // As asyncio's own futures do when awaited: the task then waits on it.
  if (PyObject_SetAttr(read->wake.get(), names().asyncio_future_blocking, Py_True) < 0) {
    finish(read);
    return PYGEN_ERROR;
  }
  *result = Py_NewRef(read->wake.get());
  return PYGEN_NEXT;
}

// The result of a finished step as a generator's `send` / `__next__` gives
// it: a value it yields, or StopIteration carrying the return value.
PyObject* step_result(PySendResult status, PyObject* result) {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_RETURN) {
    Ref value = Ref::steal(result);
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
    if (stop) PyErr_SetRaisedException(stop.release());
  }
  return nullptr;
}

PySendResult next_event_am_send(PyObject* self, PyObject* value, PyObject** result) {
  (void)value;  // nothing is sent into a read; a task sends None
  return step(as_read(self), result);
}

// For `await` inside a coroutine, which steps an awaitable through
// `__next__`: a return value None needs no StopIteration.
PyObject* next_event_iternext(PyObject* self) {
  PyObject* result = nullptr;
  const PySendResult status = step(as_read(self), &result);
  if (status == PYGEN_RETURN && result == Py_None) {
    Py_DECREF(result);
    return nullptr;
  }
  return step_result(status, result);
}

PyObject* next_event_await(PyObject* self) { return Py_NewRef(self); }

PyObject* next_event_send(PyObject* self, PyObject* value) {
  NextEventObject* read = as_read(self);
  if (read->state == State::Fresh && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return nullptr;
  }
  PyObject* result = nullptr;
  const PySendResult status = step(read, &result);
  return step_result(status, result);
}

// throw(value) or throw(type[, value[, traceback]]): the read ends, having
// taken nothing, and the exception is raised from it, as from a coroutine
// that does not catch it.
PyObject* next_event_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  PyObject* traceback = nargs > 2 ? args[2] : Py_None;
  if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref exception;
  if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exception = Ref::borrow(type);
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value);
    exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (traceback != Py_None && PyException_SetTraceback(exception.get(), traceback) < 0) {
    return nullptr;
  }
  finish(as_read(self));
  PyErr_SetRaisedException(exception.release());
  return nullptr;
}

PyObject* next_event_close(PyObject* self, PyObject*) {
  finish(as_read(self));
  Py_RETURN_NONE;
}

int next_event_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_read(self)->wake.get());
  return 0;
}

int next_event_clear(PyObject* self) {
  finish(as_read(self));
  return 0;
}

void next_event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  NextEventObject* read = as_read(self);
  finish(read);
  read->wake.~Ref();
  read->stream.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", next_event_send, METH_O,
     "send($self, value, /)\n--\n\nStep the read; a task sends None."},
    {"throw", as_pycfunction(next_event_throw), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\n"
     "End the read, taking nothing, and raise the exception from it."},
    {"close", next_event_close, METH_NOARGS,
     "close($self, /)\n--\n\nEnd the read, taking nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One read of a call's events, as Call.next_event() returns it: a coroutine\n"
                    "that resolves to the next event, or None once the stream has ended. It\n"
                    "takes the event only when it runs to receive it, so cancelling it at any\n"
                    "moment takes nothing.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(next_event_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(next_event_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(next_event_clear)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_event_iternext)},
    {Py_tp_methods, g_methods},
    {Py_am_await, reinterpret_cast<void*>(next_event_await)},
    {Py_am_send, reinterpret_cast<void*>(next_event_am_send)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "fenwix_control.NextEvent",
    sizeof(NextEventObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

bool init_next_event_type() {
  // Kept for the rest of the process: objects of it may outlive any module object.
  auto make = [] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec)); };
  return keep_once(g_type, make) != nullptr;
}

PyObject* new_next_event(std::shared_ptr<fenwix::EventStream> stream) {
  PyTypeObject* type = g_type.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "fenwix_control is not initialised");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  NextEventObject* read = as_read(self);
  new (&read->stream) std::shared_ptr<EventStream>(std::move(stream));
  new (&read->wake) Ref();
  read->reader = 0;
  read->state = State::Fresh;
  return self;
}

}  // namespace fenwix::py
