// Call: the Python face of one handed-over call. Only the handler bridge
// creates instances; Python code cannot.
#include "api/call.hpp"
#include "api/call_methods.hpp"
#include "capi/methods.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge.hpp"
#include "api/classes.hpp"
#include "convert/errors.hpp"
#include "convert/json_convert.hpp"
#include "capi/interpreter.hpp"
#include "api/next_event.hpp"

#include "fenwix/client/headers.hpp"
#include "fenwix/client/quote.hpp"

namespace fenwix::py {

namespace {

using fenwix::Json;
using fenwix::Result;

// The type of the most recently executed module object, kept for the rest of
// the process: Call objects are created on worker threads at any time.
std::atomic<PyTypeObject*> g_call_type{nullptr};

// The cast is valid because every instance is allocated by the Call type with a basic size of
// sizeof(CallObject).
CallObject* as_call(PyObject* self) { return reinterpret_cast<CallObject*>(self); }

// tp_free only releases memory, so the Call built in place by new_call_object must be destroyed
// here explicitly. The type is read before the free because instances of a heap type hold a
// reference to it, which is dropped last.
void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_call(self)->call.~Call();
  type->tp_free(self);
  Py_DECREF(type);
}

// An absent value reads as None in Python.
Ref optional_str(const std::optional<std::string>& value) {
  return value ? str_from_utf8(*value) : Ref::borrow(Py_None);
}

// A view of a str argument's UTF-8 form, valid while the argument lives.
bool utf8_view(const StrObject& text, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.object, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_channel_id(PyObject* self, void*) {
  // Each getter hands Python a new reference by releasing the Ref that holds it.
  return str_from_utf8(call_of(self).channel_id()).release();
}
PyObject* get_call_id(PyObject* self, void*) { return optional_str(call_of(self).call_id()).release(); }
PyObject* get_sip_call_id(PyObject* self, void*) {
  return optional_str(call_of(self).sip_call_id()).release();
}
PyObject* get_app(PyObject* self, void*) { return optional_str(call_of(self).app()).release(); }
PyObject* get_is_reattached(PyObject* self, void*) {
  // Py_NewRef is needed because a getter must return a new reference, even to the True and False
  // singletons.
  return Py_NewRef(call_of(self).is_reattached() ? Py_True : Py_False);
}
// Converted afresh on every read: the application may mutate what it gets.
PyObject* get_payload(PyObject* self, void*) { return json_to_py(call_of(self).payload()).release(); }

// Every entry has a null setter, so all attributes are read-only. The all-null entry ends the
// table.
PyGetSetDef g_getset[] = {
    {"channel_id", get_channel_id, nullptr, "The call's channel id.", nullptr},
    {"call_id", get_call_id, nullptr,
     "The control-plane call id the switch gave when it handed the call over, or None.", nullptr},
    {"sip_call_id", get_sip_call_id, nullptr, "The SIP Call-ID of the call's A-leg, or None.",
     nullptr},
    {"app", get_app, nullptr,
     "The application name the switch handed the call to; None for a re-attached call.", nullptr},
    {"is_reattached", get_is_reattached, nullptr,
     "True for a call handed over again after the control connection was re-established.",
     nullptr},
    {"payload", get_payload, nullptr,
     "The payload of the event that handed the call over (for a re-attached call, the\n"
     "channel's snapshot), as a new dict on every read.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shows only channel_id, sip_call_id and the re-attached flag. The SIP Call-ID appears as
// Some(...) or None, with both ids passed through fenwix::quote.
PyObject* call_repr(PyObject* self) {
  const fenwix::Call& call = call_of(self);
  std::string text = "Call(channel_id=";
  text += fenwix::quote(call.channel_id());
  text += ", sip_call_id=";
  if (call.sip_call_id()) {
    text += "Some(";
    text += fenwix::quote(*call.sip_call_id());
    text += ')';
  } else {
    text += "None";
  }
  text += call.is_reattached() ? ", reattached=true)" : ", reattached=false)";
  return str_from_utf8(text).release();
}

// ---------------------------------------------------------------------------
// Outcomes

// The reply's member "value" when it is a string, else None.
Converter string_outcome(Result<Json> result) {
  // A failed reply passes straight to error_outcome. Otherwise the string is pulled out of the
  // reply here, and the lambda captures only that optional string, not the reply JSON.
  if (!result) return error_outcome(std::move(result.error()));
  return value_outcome([value = fenwix::string_value(*result)] {
    return value ? str_from_utf8(*value) : Ref::borrow(Py_None);
  });
}

// Adapts an outcome function into the ReplyHandler that the Call methods take. The lambda is
// mutable because the rvalue resolve moves the Completion out when it runs.
template <Converter (*Outcome)(Result<Json>)>
fenwix::ReplyHandler resolving(Completion done) {
  return [done = std::move(done)](Result<Json> result) mutable {
    std::move(done).resolve(Outcome(std::move(result)));
  };
}

// Py_tp_methods must be filled in by add_call_class before PyType_FromModuleAndSpec reads this
// table.
PyType_Slot g_call_slots[] = {
    {Py_tp_doc, const_cast<char*>("A handed-over SIP call. Async methods return awaitables.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(call_repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, nullptr},  // filled in by add_call_class
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes calling Call(...) from Python raise, which leaves new_call_object
// as the only way to create one. IMMUTABLETYPE stops Python code from setting attributes on the
// type.
PyType_Spec g_call_spec = {
    "fenwix_control.Call",
    sizeof(CallObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_call_slots,
};

}  // namespace

namespace call {

// ---------------------------------------------------------------------------
// command, variables and headers

PyObject* command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  StrObject verb;
  PyObject* raw_args = nullptr;
  // Arguments are checked in a fixed order: parsing, the verb's UTF-8 form, then JSON conversion
  // of args. Each failure returns with the exception already set, before a future is created or
  // anything is sent.
  if (!parse_args(kCommand, args, nargs, kwnames, verb, raw_args)) return nullptr;
  std::string_view verb_text;
  // verb_text borrows from the verb argument, which stays alive for the rest of this call.
  if (!utf8_view(verb, verb_text)) return nullptr;
  // nullopt means raw_args could not be converted to JSON and a Python exception is already set.
  std::optional<Json> json_args = optional_json(raw_args);
  if (!json_args) return nullptr;
  // The Pending is created only after all arguments are valid. Its completion goes to the reply
  // handler and its future goes back to the caller.
  std::optional<Pending> pending = Pending::create({"Call", kCommand.function});
  if (!pending) return nullptr;
  call_of(self).command(verb_text, std::move(*json_args),
                        resolving<json_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

PyObject* get_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string key;
  if (!parse_args(kGetVar, args, nargs, kwnames, key)) return nullptr;
  std::optional<Pending> pending = Pending::create({"Call", kGetVar.function});
  if (!pending) return nullptr;
  // The reply is resolved with string_outcome, so the awaitable yields the reply's "value" member
  // when it is a string, and None otherwise.
  call_of(self).get_var(std::move(key), resolving<string_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

PyObject* set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string key;
  std::string value;
  if (!parse_args(kSetVar, args, nargs, kwnames, key, value)) return nullptr;
  std::optional<Pending> pending = Pending::create({"Call", kSetVar.function});
  if (!pending) return nullptr;
  call_of(self).set_var(std::move(key), std::move(value),
                        resolving<none_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

PyObject* get_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::string name;
  if (!parse_args(kGetHeader, args, nargs, kwnames, name)) return nullptr;
  std::optional<Pending> pending = Pending::create({"Call", kGetHeader.function});
  if (!pending) return nullptr;
  // Header reads go through the call's sip method with GetHeader and a {"name": ...} body, and are
  // resolved the same way as get_var.
  call_of(self).sip(fenwix::SipVerb::GetHeader, Json{{"name", std::move(name)}},
                    resolving<string_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

PyObject* set_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::string name;
  std::string value;
  if (!parse_args(kSetHeader, args, nargs, kwnames, name, value)) return nullptr;
  std::optional<Pending> pending = Pending::create({"Call", kSetHeader.function});
  if (!pending) return nullptr;
  call_of(self).sip(fenwix::SipVerb::SetHeader,
                    Json{{"name", std::move(name)}, {"value", std::move(value)}},
                    resolving<none_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

PyObject* remove_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::string name;
  if (!parse_args(kRemoveHeader, args, nargs, kwnames, name)) return nullptr;
  std::optional<Pending> pending = Pending::create({"Call", kRemoveHeader.function});
  if (!pending) return nullptr;
  call_of(self).sip(fenwix::SipVerb::RemoveHeader, Json{{"name", std::move(name)}},
                    resolving<none_outcome>(std::move(pending->completion)));
  return pending->future.release();
}

// ---------------------------------------------------------------------------
// next_event

// The read keeps the stream, as the call handle would: an awaited
// next_event() is served even if its Call object is dropped meanwhile.
PyObject* next_event(PyObject* self, PyObject*) {
  return new_next_event(call_of(self).events());
}

}  // namespace call

// Loaded with acquire to pair with the release store in add_call_class, so a type published on
// another thread is seen fully set up. A null type means add_call_class never succeeded.
PyObject* new_call_object(fenwix::Call call) {
  PyTypeObject* type = g_call_type.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "fenwix_control is not initialised");
    return nullptr;
  }
  // tp_alloc returns zeroed memory but runs no C++ constructor. The Call is therefore built in
  // place on the next line, and call_dealloc destroys it.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_call(self)->call) fenwix::Call(std::move(call));
  return self;
}

// The method table has to be copied into the slots before the type is created from the spec.
bool add_call_class(PyObject* module) {
  fill_type_slots(g_call_slots, call::method_table());
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &g_call_spec, nullptr));
  if (!type) return false;
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) return false;
  // The previous module object's type (a re-import) stays alive: Call
  // objects of it may still exist.
  Py_INCREF(type.get());
  // Published only after the type is created and added to the module, so a failed initialisation
  // leaves any earlier type in use.
  g_call_type.store(reinterpret_cast<PyTypeObject*>(type.get()), std::memory_order_release);
  return true;
}

}  // namespace fenwix::py
