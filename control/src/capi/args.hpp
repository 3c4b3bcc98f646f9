// Argument parsing for methods, with CPython's own wording of errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/ref.hpp"

namespace fenwix::py {

// An optional argument or member that was given: present and not None.
inline bool given(PyObject* value) { return value != nullptr && value != Py_None; }
inline bool given(const Ref& value) { return given(value.get()); }

// The type name CPython's own argument errors show: "None" for None.
const char* type_name(PyObject* object) noexcept;

// ---------------------------------------------------------------------------
// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions
//
//   static constexpr Signature<2> kDrop{"drop", {optional("reason"), keyword_only("ban")}};
//   std::optional<std::string> reason;
//   bool ban = false;
//   if (!parse_args(kDrop, args, nargs, kwnames, reason, ban)) return nullptr;
//
// Parameters are matched by position and then by keyword, exactly once each,
// and converted to the declared C++ type of the output variable. A parameter
// that is not given leaves its variable untouched, so the variable's initial
// value is the default. A `std::optional<T>` variable also takes None (as
// "not given", nullopt); any other type refuses None like any other wrong
// type. Errors are TypeError (arity, keywords, types) or OverflowError
// (integers outside the declared width), worded like CPython's own and
// naming the function and the parameter. No Python object is created unless
// an error is raised or a value needs one (a sequence that is not a list or
// tuple, an integer-like object that is not an int).

enum class ParamKind : std::uint8_t { PositionalOrKeyword, KeywordOnly };

struct Param {
  std::string_view name;
  ParamKind kind;
  bool required;
  // How the default reads in the method's text signature ("None", "False",
  // "\"tee\""); empty for a required parameter.
  std::string_view default_text;
};

constexpr Param required(std::string_view name) {
  return {name, ParamKind::PositionalOrKeyword, true, {}};
}
constexpr Param optional(std::string_view name, std::string_view default_text = "None") {
  return {name, ParamKind::PositionalOrKeyword, false, default_text};
}
constexpr Param keyword_only(std::string_view name, std::string_view default_text = "None") {
  return {name, ParamKind::KeywordOnly, false, default_text};
}
constexpr Param keyword_only_required(std::string_view name) {
  return {name, ParamKind::KeywordOnly, true, {}};
}

// Positional-or-keyword parameters come first, keyword-only ones after them.
template <std::size_t N>
struct Signature {
  std::string_view function;
  std::array<Param, N> params;

  constexpr std::size_t max_positional() const {
    std::size_t n = 0;
    while (n < N && params[n].kind == ParamKind::PositionalOrKeyword) ++n;
    return n;
  }
  constexpr std::size_t min_positional() const {
    std::size_t n = 0;
    while (n < N && params[n].kind == ParamKind::PositionalOrKeyword && params[n].required) ++n;
    return n;
  }
};

// What an extractor needs for its error messages.
struct ArgContext {
  std::string_view function;
  std::string_view name;
};

// A `str` argument kept as the object itself (subclasses included), for
// callers that compare it without converting it.
struct StrObject {
  PyObject* object = nullptr;  // borrowed from the call's arguments
};

using Bytes = std::vector<std::uint8_t>;
// The items of a sequence argument, each a new reference.
using ObjectList = std::vector<Ref>;

// Typed extractors. Each returns false with a Python error set.
bool extract(PyObject* value, std::string& out, const ArgContext& ctx);
bool extract(PyObject* value, StrObject& out, const ArgContext& ctx);
bool extract(PyObject* value, bool& out, const ArgContext& ctx);
bool extract(PyObject* value, std::uint8_t& out, const ArgContext& ctx);
bool extract(PyObject* value, std::uint16_t& out, const ArgContext& ctx);
bool extract(PyObject* value, std::uint32_t& out, const ArgContext& ctx);
bool extract(PyObject* value, std::uint64_t& out, const ArgContext& ctx);
bool extract(PyObject* value, std::int32_t& out, const ArgContext& ctx);
bool extract(PyObject* value, std::int64_t& out, const ArgContext& ctx);
bool extract(PyObject* value, Bytes& out, const ArgContext& ctx);
bool extract(PyObject* value, ObjectList& out, const ArgContext& ctx);
// Any object, None included, borrowed from the call's arguments.
bool extract(PyObject* value, PyObject*& out, const ArgContext& ctx);

template <class T>
bool extract(PyObject* value, std::optional<T>& out, const ArgContext& ctx) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  T converted{};
  // The "or None" in the message tells the caller that None was acceptable.
  if (!extract(value, converted, ctx, true)) return false;
  out = std::move(converted);
  return true;
}

// The same extractors with the message variant for optional parameters.
bool extract(PyObject* value, std::string& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, StrObject& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, bool& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::uint8_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::uint16_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::uint32_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::uint64_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::int32_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, std::int64_t& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, Bytes& out, const ArgContext& ctx, bool or_none);
bool extract(PyObject* value, ObjectList& out, const ArgContext& ctx, bool or_none);

namespace detail {

struct ParamView {
  const Param* params;
  std::size_t count;
  std::size_t max_positional;
  std::size_t min_positional;
  std::string_view function;
};

// Matches positional and keyword arguments to parameters: `slots[i]` is the
// borrowed value of parameter i, or null when it was not given. Checks arity,
// unknown and repeated keywords and missing required parameters.
bool bind_arguments(const ParamView& view, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

}  // namespace detail

template <std::size_t N, class... Outs>
bool parse_args(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, Outs&... outs) {
  static_assert(sizeof...(Outs) == N, "one output variable per parameter");
  std::array<PyObject*, N == 0 ? 1 : N> slots{};
  const detail::ParamView view{signature.params.data(), N, signature.max_positional(),
                               signature.min_positional(), signature.function};
  if (!detail::bind_arguments(view, args, nargs, kwnames, slots.data())) return false;
  std::size_t i = 0;
  [[maybe_unused]] auto convert = [&](auto& out) {
    PyObject* value = slots[i];
    const ArgContext ctx{signature.function, signature.params[i].name};
    ++i;
    return value == nullptr || extract(value, out, ctx);
  };
  return (convert(outs) && ...);
}

// parse_args for a tp_new, whose arguments come as a tuple and a dict.
template <std::size_t N, class... Outs>
bool parse_new_args(const Signature<N>& signature, PyObject* args, PyObject* kwargs,
                    Outs&... outs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> stack;
  stack.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref::steal(PyTuple_New(nkw));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      stack.push_back(value);
    }
  }
  return parse_args(signature, stack.data(), nargs, kwnames.get(), outs...);
}

// Ignores positional arguments, as __aexit__(*_args) does: an error for
// keyword arguments only.
bool accept_any_positional(const char* function, PyObject* kwnames);

// Raises TypeError "<function>() argument '<name>' must be <expected>, not <type>".
void raise_wrong_type(const ArgContext& ctx, const char* expected, PyObject* value);

}  // namespace fenwix::py
