// The Python Call object, and the hooks between the files that build it.
//
// call.cpp defines the class (identity attributes, repr) and the command,
// variable and header methods and next_event; the verbs_*.cpp files define
// the verbs; call_methods.cpp lists them all, in order, as the class's
// method table.
#pragma once

#include <string_view>

#include "capi/args.hpp"
#include "capi/objects.hpp"
#include "capi/ref.hpp"

#include "fenwix/client/call.hpp"

namespace fenwix::py {

struct CallObject {
  PyObject_HEAD
  fenwix::Call call;
};

// A new Python Call wrapping `call`: a new reference, or null with a Python
// error set. Needs the lock.
PyObject* new_call_object(fenwix::Call call);

// The library call behind a Python Call object (which must be one).
inline const fenwix::Call& call_of(PyObject* self) {
  return reinterpret_cast<CallObject*>(self)->call;
}

}  // namespace fenwix::py
