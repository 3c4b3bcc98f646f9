// The fenwix_control module: its definition, its execution step and the
// module-level functions.
#include <chrono>

#include "capi/args.hpp"
#include "capi/methods.hpp"
#include "capi/objects.hpp"
#include "capi/ref.hpp"
#include "api/classes.hpp"
#include "convert/errors.hpp"
#include "capi/interpreter.hpp"
#include "api/next_event.hpp"
#include "dispatch/unless_closed.hpp"

namespace fenwix::py {

namespace {

// ---------------------------------------------------------------------------
// Transfer helpers

bool is_transfer_verdict(PyObject* kind) {
  // Exact, case-sensitive whole-string comparisons: each size argument is its literal's byte
  // length, so a prefix, a longer string or "TransferRequested" gives false.
  return PyUnicode_EqualToUTF8AndSize(kind, "TransferProgress", 16) ||
         PyUnicode_EqualToUTF8AndSize(kind, "TransferCompleted", 17) ||
         PyUnicode_EqualToUTF8AndSize(kind, "TransferFailed", 14);
}

// event[key], with every failure swallowed: the event may be anything.
Ref lookup_item(PyObject* event, PyObject* key) {
  // A missing key leaves value null in both branches, and the Ref built from it is then empty.
  PyObject* value = nullptr;
  // Exact dicts skip `__getitem__`; PyDict_GetItemRef returns 0 with a null value for an absent
  // key and below 0 only on error.
  if (PyDict_CheckExact(event)) {
    if (PyDict_GetItemRef(event, key, &value) < 0) PyErr_Clear();
  } else {
    // Any other object goes through its own `__getitem__`; whatever it raises (KeyError, TypeError
    // for an unsubscriptable event, anything else) is cleared.
    value = PyObject_GetItem(event, key);
    if (value == nullptr) PyErr_Clear();
  }
  return Ref::steal(value);
}

constexpr Signature<1> kTransferOutcome{"transfer_outcome", {required("event")}};
constexpr Signature<1> kIsTransferFinal{"is_transfer_final", {required("kind")}};

// For example `{"kind": "TransferFailed", "payload": p}` gives p itself as a new reference, while
// the same dict without "payload", or with "kind" "TransferRequested", gives None.
PyObject* transfer_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* event = nullptr;
  if (!parse_args(kTransferOutcome, args, nargs, kwnames, event)) return nullptr;
  Ref kind = lookup_item(event, names().kind);
  // The str check has to come before the comparison, which works only on str objects.
  if (!kind || !PyUnicode_Check(kind.get()) || !is_transfer_verdict(kind.get())) Py_RETURN_NONE;
  Ref payload = lookup_item(event, names().payload);
  if (!payload) Py_RETURN_NONE;
  return payload.release();
}

PyObject* is_transfer_final(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  StrObject kind;
  if (!parse_args(kIsTransferFinal, args, nargs, kwnames, kind)) return nullptr;
  // Only the two final kinds count, so "TransferProgress" gives False here even though
  // transfer_outcome accepts it.
  const bool final = PyUnicode_EqualToUTF8AndSize(kind.object, "TransferCompleted", 17) ||
                     PyUnicode_EqualToUTF8AndSize(kind.object, "TransferFailed", 14);
  return Py_NewRef(final ? Py_True : Py_False);
}

// How long the exit waits for plain handlers still inside Python.
constexpr std::chrono::milliseconds kExitWaitForHandlers{1000};

// The flag is set on the first call only; every later call finds mark_interpreter_going_away false
// and returns without waiting.
PyObject* mark_going_away(PyObject*, PyObject*) {
  // Once: a module imported again registers the hook again.
  if (!mark_interpreter_going_away()) Py_RETURN_NONE;
  // A plain handler still running Python would otherwise go on while the
  // interpreter is torn down under it: let it finish first, for a while,
  // with the lock released so that it can. One that is still inside after
  // that stops for good the next time it needs the lock.
  Py_BEGIN_ALLOW_THREADS
  InsidePython::wait_for_others_to_leave(kExitWaitForHandlers);
  // The lock is taken back before returning to the atexit machinery.
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}



// The module's functions, in the order the module adds them.
PyMethodDef* functions() {
  // Static, because PyCFunction_NewEx keeps a pointer to the table entries for as long as the
  // function objects live.
  static const Method kFunctions[] = {
      method(kIsTransferFinal, is_transfer_final,
           "True if ``kind`` is \"TransferCompleted\" or \"TransferFailed\" (exactly, case\n"
           "included), False for every other string.\n"
           "\n"
           "This is the signal to stop waiting after ``refer()`` / ``transfer()``: the\n"
           "verb's own reply only says that the REFER went on the wire, and exactly one\n"
           "final event arrives per transfer (RFC 3515 section 2.4.4: zero or more\n"
           "\"TransferProgress\", then one \"TransferCompleted\" or \"TransferFailed\")::\n"
           "\n"
           "    await call.transfer(\"sip:desk@example.com\")\n"
           "    while (event := await call.next_event()) is not None:\n"
           "        if is_transfer_final(event[\"kind\"]):\n"
           "            break\n"),
      method(kTransferOutcome, transfer_outcome,
           "The verdict on one of our own transfers carried by ``event``, else None.\n"
           "\n"
           "For an event whose \"kind\" is \"TransferProgress\", \"TransferCompleted\" or\n"
           "\"TransferFailed\" this is its \"payload\" (with \"stage\", \"refer_to\", \"status\",\n"
           "\"reason\" and \"attempt\"), the very object, not a copy. Anything else gives\n"
           "None, \"TransferRequested\" included: that is an inbound REFER somebody else\n"
           "asked for, not a verdict on one of ours. A malformed event gives None too;\n"
           "this function never raises for its argument::\n"
           "\n"
           "    outcome = transfer_outcome(await call.next_event())\n"
           "    if outcome is not None:\n"
           "        print(outcome[\"status\"], outcome[\"reason\"])\n"),
  };
  return method_table(kFunctions, "");
}

// The atexit hook, added to the module too.
PyMethodDef* going_away_hook() {
  static const Method kHook[] = {
      method("_mark_interpreter_going_away", mark_going_away,
           "The atexit hook that stops background tasks from re-entering Python.\n"
           "\n"
           "It is registered when the module is imported, so that it runs before the\n"
           "interpreter tears anything down. From then on no handler is called and no\n"
           "event is delivered, and an awaitable that still has to convert a reply\n"
           "fails with ControlError instead. It then waits, for up to one second, for\n"
           "plain handlers still running Python to return. Calling it again changes\n"
           "nothing.\n"),
  };
  return method_table(kHook, "");
}

// ---------------------------------------------------------------------------
// Module execution

bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  // module becomes the function's self and module_name its `__module__`; PyModule_AddObjectRef
  // does not steal, so the Ref keeps its own reference.
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name));
  if (!function) return false;
  return PyModule_AddObjectRef(module, def->ml_name, function.get()) == 0;
}

// The hook goes to atexit before it is added as `_mark_interpreter_going_away`, so a failed
// registration leaves no attribute on the module. Each import of the module registers the hook
// once more.
bool register_going_away_hook(PyObject* module, PyObject* module_name) {
  PyMethodDef* def = going_away_hook();
  Ref hook = Ref::steal(PyCFunction_NewEx(def, module, module_name));
  if (!hook) return false;
  // The atexit module is imported on each call; when it is already loaded, the import returns the
  // cached module.
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  // The "O" format passes the hook as the single argument to `atexit.register`.
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return false;
  return PyModule_AddObjectRef(module, def->ml_name, hook.get()) == 0;
}

// Process-wide objects and types are set up before anything is added to the module. Every failure
// returns -1 with the Python error left set, and whatever was already added stays on the module
// object.
int exec_module(PyObject* module) {
  if (!init_process_objects() || !init_unless_closed_type() || !init_next_event_type()) return -1;
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;

  if (!add_client_class(module)) return -1;
  if (!add_server_class(module)) return -1;
  if (!add_call_class(module)) return -1;
  PyObject* control_error = control_error_type();
  if (control_error == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "ControlError", control_error) < 0) return -1;
  // The loop stops at the terminating entry, whose ml_name is null.
  for (PyMethodDef* def = functions(); def->ml_name != nullptr; ++def) {
    if (!add_function(module, module_name.get(), def)) return -1;
  }
  if (!register_going_away_hook(module, module_name.get())) return -1;

  // The atexit hook is not listed, so `from fenwix_control import *` leaves it out.
  PyObject* all = Py_BuildValue("[ssssss]", "ControlClient", "ControlServer", "Call",
                                "ControlError", "is_transfer_final", "transfer_outcome");
  if (all == nullptr) return -1;
  // PyModule_Add steals `all` on both success and failure, so nothing is left to release here.
  return PyModule_Add(module, "__all__", all);
}

// Py_mod_gil lets free-threaded builds import the module without turning the GIL back on.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Process-wide state (the exception type, the going-away flag, the
    // per-loop channels) is shared by every module object, which a second
    // interpreter must not see.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state, only the process-wide objects.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "fenwix_control",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace fenwix::py

// Multi-phase initialisation: the import system takes this definition and then runs exec_module
// through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_fenwix_control() { return PyModuleDef_Init(&fenwix::py::g_module); }
