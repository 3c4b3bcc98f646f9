/*
 * Wraps a command's result in a Converter: a failure raises the translated ControlError, and a
 * success returns None or the reply's JSON as Python objects.
 */
#include "bridge/outcomes.hpp"

#include <utility>

#include "convert/json_convert.hpp"

namespace fenwix::py {

Converter error_outcome(fenwix::ControlError error) {
  return [error = std::move(error)]() -> PyObject* {
    Ref exception = to_pyerr(error);
    if (exception) PyErr_SetRaisedException(exception.release());
    return nullptr;
  };
}

Converter none_outcome(fenwix::Result<fenwix::Json> result) {
  if (!result) return error_outcome(std::move(result.error()));
  return []() -> PyObject* { return Py_NewRef(Py_None); };
}

Converter json_outcome(fenwix::Result<fenwix::Json> result) {
  if (!result) return error_outcome(std::move(result.error()));
  // The JSON is moved into the closure and converted only when the converter runs on the loop's
  // thread.
  return value_outcome([value = std::move(*result)] { return json_to_py(value); });
}

}  // namespace fenwix::py
