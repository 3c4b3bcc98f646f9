// Python methods, each declared once.
//
// A method's declaration holds everything about it: its name and parameters
// (a `Signature`, which the method's own argument parsing reads), its
// implementation and the prose of its docstring. The docstring's first line,
// the text signature from which CPython derives `__text_signature__`, is
// written from the parameters, and a class's method table is the ordered
// list of its declarations, so no method can go missing from it:
//
//   constexpr Signature<2> kSetVar{"set_var", {required("key"), required("value")}};
//   PyObject* set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                     PyObject* kwnames) {
//     ... parse_args(kSetVar, args, nargs, kwnames, key, value) ...
//   }
//   const Method kMethods[] = {method(kSetVar, set_var, "Set a channel variable.")};
//   PyMethodDef* table = method_table(kMethods);
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "capi/args.hpp"

namespace fenwix::py {

// The calling conventions the module's methods use.
using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using PlainFunction = PyObject* (*)(PyObject*, PyObject*);  // METH_NOARGS and METH_O

// A function of any calling convention, as a PyMethodDef stores it.
template <class Function>
PyCFunction as_pycfunction(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

struct Method {
  std::string_view name;
  std::span<const Param> params;
  bool any_positional;  // takes `*_args` (and ignores them)
  PyCFunction function;
  int flags;
  std::string_view doc;  // the prose after the text signature
};

// Parameters parsed by the function itself with `parse_args(signature, ...)`.
template <std::size_t N>
Method method(const Signature<N>& signature, FastcallFunction function, std::string_view doc) {
  return {signature.function, signature.params, false, as_pycfunction(function),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// No parameters.
inline Method method(std::string_view name, PlainFunction function, std::string_view doc) {
  return {name, {}, false, as_pycfunction(function), METH_NOARGS, doc};
}

// One positional parameter, handed over as it is (METH_O).
inline Method method(const Signature<1>& signature, PlainFunction function,
                     std::string_view doc) {
  return {signature.function, signature.params, false, as_pycfunction(function), METH_O, doc};
}

// Any positional arguments, ignored, and no keywords (the function checks).
inline Method method_any_positional(std::string_view name, FastcallFunction function,
                                    std::string_view doc) {
  return {name, {}, true, as_pycfunction(function), METH_FASTCALL | METH_KEYWORDS, doc};
}

// "name($self, a, b=None, *, c=False)" for a method; for a constructor
// (`self` empty) "Name(a, b=None)".
std::string text_signature(std::string_view name, std::span<const Param> params,
                           bool any_positional = false, std::string_view self = "$self");

// A class's constructor signature, "Name(a, b=None)", from the signature
// its tp_new parses.
template <std::size_t N>
std::string class_signature(const Signature<N>& signature) {
  return text_signature(signature.function, signature.params, false, "");
}

// The docstring CPython reads a text signature from: the signature line, a
// line "--", an empty line, the prose.
std::string docstring(std::string_view signature_line, std::string_view prose);

// The PyMethodDef table of `methods`, in their order and ending with the
// sentinel, each with its docstring. Built once per list (the same list
// gives the same table) and kept for the process. `self` is how the text
// signatures name the receiver: "$self" for methods, nothing for a module's
// functions. Needs the lock.
PyMethodDef* method_table(std::span<const Method> methods, std::string_view self = "$self");

// Text kept for the process (a type's tp_doc, say). Needs the lock.
const char* kept_text(std::string text);

// Fills a type's method table, and its docstring if `doc` is given, into
// its slot list (whose entries for them are left null until then) before
// the type is made.
void fill_type_slots(std::span<PyType_Slot> slots, PyMethodDef* methods,
                     const char* doc = nullptr);

}  // namespace fenwix::py
