// Converters for the usual outcomes of a command: what its future resolves
// to, built on the loop's thread with the interpreter lock held.
#pragma once

#include "bridge/completion.hpp"
#include "capi/interpreter.hpp"
#include "capi/ref.hpp"
#include "convert/errors.hpp"

#include "fenwix/proto/error.hpp"
#include "fenwix/proto/json.hpp"

namespace fenwix::py {

// Raises `to_pyerr(error)`.
Converter error_outcome(fenwix::ControlError error);

// None on success, the ControlError on failure.
Converter none_outcome(fenwix::Result<fenwix::Json> result);

// A converter that builds a value from a reply, honouring the going-away
// flag when it runs: once `_mark_interpreter_going_away()` has run it raises
// `interpreter_gone()` instead of calling `build` (a callable returning a
// `Ref`, null with a Python error set on failure).
template <class Build>
Converter value_outcome(Build build) {
  return [build = std::move(build)]() mutable -> PyObject* {
    if (interpreter_going_away()) {
      Ref gone = interpreter_gone();
      if (gone) PyErr_SetRaisedException(gone.release());
      return nullptr;
    }
    return build().release();
  };
}

// The reply's result converted with `json_to_py` (through `value_outcome`),
// or the ControlError on failure.
Converter json_outcome(fenwix::Result<fenwix::Json> result);

}  // namespace fenwix::py
