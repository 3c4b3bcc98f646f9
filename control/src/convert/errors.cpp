#include "convert/errors.hpp"

#include <atomic>

#include "capi/interpreter.hpp"
#include "capi/text.hpp"

namespace fenwix::py {

namespace {

constexpr const char* kControlErrorDoc =
    "Raised when a control command is rejected (carrying a stable `.code`) or the "
    "connection fails.";

constexpr std::string_view kInterpreterGone =
    "the Python interpreter shut down while this command was in flight";

// One type for the whole process: every module object and every thread sees
// the same class, so `except fenwix_control.ControlError` always matches.
std::atomic<PyObject*> g_control_error{nullptr};

Ref new_control_error(std::string_view message) {
  PyObject* type = control_error_type();
  if (type == nullptr) return {};
  Ref text = str_from_utf8(message);
  if (!text) return {};
  return Ref::steal(PyObject_CallOneArg(type, text.get()));
}

}  // namespace

PyObject* control_error_type() {
  return keep_once(g_control_error, [] {
    return PyErr_NewExceptionWithDoc("fenwix_control.ControlError", kControlErrorDoc,
                                     PyExc_Exception, nullptr);
  });
}

Ref to_pyerr(const fenwix::ControlError& error) {
  Ref exception = new_control_error(fenwix::to_string(error));
  if (!exception) return {};
  // Python code may already be tearing the interpreter down; an exception
  // without `code` is what callers then get.
  if (!interpreter_usable()) return exception;
  Ref code;
  if (const auto* remote = error.as<fenwix::error::Remote>()) {
    code = str_from_utf8(fenwix::wire_name(remote->code));
  } else {
    code = Ref::borrow(Py_None);
  }
  if (!code || PyObject_SetAttr(exception.get(), names().code, code.get()) < 0) PyErr_Clear();
  return exception;
}

Ref interpreter_gone() { return new_control_error(kInterpreterGone); }

}  // namespace fenwix::py
