/*
 * Binds a vectorcall's arguments to a table of parameters and converts the bound objects to C++
 * values, raising TypeError or OverflowError with messages shaped like CPython's. bind_arguments
 * fills one slot per parameter with a borrowed argument, and the extract overloads then read those
 * slots. Every integer overload goes through read_int, which accepts __index__ objects and checks
 * the target type's range. The or_none flag changes only the wording of the expected type in error
 * messages.
 */
#include "capi/args.hpp"

#include <limits>
#include <string>
#include <type_traits>

namespace fenwix::py {

// None gets its own name, so messages read "not None" rather than giving its type's name,
// NoneType.
const char* type_name(PyObject* object) noexcept {
  return object == Py_None ? "None" : Py_TYPE(object)->tp_name;
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// For example "connect" becomes "connect()", which starts every message.
std::string call_name(std::string_view function) {
  std::string text(function);
  text += "()";
  return text;
}

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace

// Reads, for example, "connect() argument 'port' must be int, not str".
void raise_wrong_type(const ArgContext& ctx, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "%s argument '%s' must be %s, not %s",
               call_name(ctx.function).c_str(), std::string(ctx.name).c_str(), expected,
               type_name(value));
}

namespace detail {

// slots must hold view.count null pointers on entry, since a filled slot means the parameter was
// given. args holds nargs positional values followed by one value per name in kwnames. Positional
// values fill the first slots in order, so the table must list positional parameters first. On
// false a TypeError is set and the slots may be partly filled.
bool bind_arguments(const ParamView& view, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  const auto given = static_cast<std::size_t>(nargs);
  // With min_positional 1, max_positional 2 and 3 given, the message is "f() takes at most 2
  // positional arguments (3 given)"; equal bounds say "exactly" instead.
  if (given > view.max_positional) {
    std::string message = call_name(view.function);
    if (view.max_positional == 0) {
      message += " takes no positional arguments";
    } else {
      message += view.min_positional == view.max_positional ? " takes exactly " : " takes at most ";
      message += std::to_string(view.max_positional);
      message += view.max_positional == 1 ? " positional argument (" : " positional arguments (";
      message += std::to_string(given);
      message += " given)";
    }
    raise_type_error(message);
    return false;
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // view.count stands for "no such parameter"; each key is compared with every parameter name
      // in turn.
      std::size_t index = view.count;
      for (std::size_t i = 0; i < view.count; ++i) {
        const std::string_view name = view.params[i].name;
        if (PyUnicode_EqualToUTF8AndSize(key, name.data(), static_cast<Py_ssize_t>(name.size()))) {
          index = i;
          break;
        }
      }
      if (index == view.count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     call_name(view.function).c_str(), key);
        return false;
      }
      // A slot already set, by a positional value or an earlier keyword, is reported as multiple
      // values, as CPython does.
      if (slots[index] != nullptr) {
        raise_type_error(call_name(view.function) + " got multiple values for argument '" +
                         std::string(view.params[index].name) + "'");
        return false;
      }
      // Keyword values follow the positional ones in args, so the value for the k-th name sits at
      // nargs + k.
      slots[index] = args[nargs + k];
    }
  }

  // Only required parameters are checked; optional ones that were left out keep a null slot.
  // Positions count from 1, so a missing first parameter reads "(pos 1)".
  for (std::size_t i = 0; i < view.count; ++i) {
    const Param& param = view.params[i];
    if (!param.required || slots[i] != nullptr) continue;
    std::string message = call_name(view.function);
    if (param.kind == ParamKind::KeywordOnly) {
      message += " missing required keyword-only argument '" + std::string(param.name) + "'";
    } else {
      message += " missing required argument '" + std::string(param.name) + "' (pos " +
                 std::to_string(i + 1) + ")";
    }
    raise_type_error(message);
    return false;
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Extractors

namespace {

// Error means a Python error is already set, by __index__ or by the conversion, so no further
// message is raised.
enum class IntStatus { Ok, NotInt, OutOfRange, Error };

// Reads an int (or an object with __index__, as CPython's own integer
// parameters accept) into the range [lo, hi]. `bool` is an int and passes.
template <class T>
IntStatus read_int(PyObject* value, T& out) {
  Ref index;
  PyObject* number = value;
  // Objects without nb_index, such as float or str, are refused here so that the caller raises its
  // own wrong-type message rather than PyNumber_Index's.
  if (!PyLong_Check(value)) {
    PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
    if (methods == nullptr || methods->nb_index == nullptr) return IntStatus::NotInt;
    index = Ref::steal(PyNumber_Index(value));
    if (!index) return IntStatus::Error;
    number = index.get();
  }
  int overflow = 0;
  // A value outside long long sets overflow to +1 or -1 and returns -1 with no error set; -1 with
  // an error set is a failed conversion.
  const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (v == -1 && PyErr_Occurred()) return IntStatus::Error;
  if constexpr (std::is_unsigned_v<T>) {
    // Above long long, only a 64-bit unsigned target can still fit. 2**63 reads back as
    // 9223372036854775808, while 2**64 makes PyLong_AsUnsignedLongLong raise OverflowError, which
    // is cleared so that the caller's range message replaces it.
    if (overflow > 0) {
      if constexpr (sizeof(T) < sizeof(unsigned long long)) {
        return IntStatus::OutOfRange;
      } else {
        const unsigned long long u = PyLong_AsUnsignedLongLong(number);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();
          return IntStatus::OutOfRange;
        }
        out = static_cast<T>(u);
        return IntStatus::Ok;
      }
    }
    // Any negative value is out of range for an unsigned type. Once v is known to be non-negative
    // the cast is exact, so 256 fails for uint8 against 255.
    if (overflow < 0 || v < 0) return IntStatus::OutOfRange;
    if (static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
      return IntStatus::OutOfRange;
    }
  } else {
    // For signed types any overflow is out of range, and then the type's bounds apply: 2**31 fails
    // for int32.
    if (overflow != 0) return IntStatus::OutOfRange;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return IntStatus::OutOfRange;
    }
  }
  out = static_cast<T>(v);
  return IntStatus::Ok;
}

// Bounds come from the type: uint8 reads "from 0 to 255", and int32 reads "from -2147483648 to
// 2147483647".
template <class T>
void raise_out_of_range(const ArgContext& ctx) {
  const std::string lo = std::to_string(std::numeric_limits<T>::min());
  const std::string hi = std::to_string(std::numeric_limits<T>::max());
  PyErr_Format(PyExc_OverflowError, "%s argument '%s' must be an int from %s to %s",
               call_name(ctx.function).c_str(), std::string(ctx.name).c_str(), lo.c_str(),
               hi.c_str());
}

template <class T>
bool extract_int(PyObject* value, T& out, const ArgContext& ctx, bool or_none) {
  switch (read_int(value, out)) {
    case IntStatus::Ok:
      return true;
    case IntStatus::NotInt:
      raise_wrong_type(ctx, or_none ? "int or None" : "int", value);
      return false;
    case IntStatus::OutOfRange:
      raise_out_of_range<T>(ctx);
      return false;
    case IntStatus::Error:
      return false;
  }
  // Reached only for a value outside the enumeration.
  return false;
}

constexpr const char* kBytesExpected = "bytes, bytearray or a sequence of ints 0-255";
constexpr const char* kBytesExpectedOrNone =
    "bytes, bytearray, a sequence of ints 0-255 or None";

}  // namespace

// Subclasses of str pass. A string with lone surrogates has no UTF-8 form and fails with the
// conversion's error set. Embedded NUL characters are kept, because the size is given explicitly.
bool extract(PyObject* value, std::string& out, const ArgContext& ctx, bool or_none) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(ctx, or_none ? "str or None" : "str", value);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// Only the type is checked; the object itself is stored, with no conversion to UTF-8.
bool extract(PyObject* value, StrObject& out, const ArgContext& ctx, bool or_none) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(ctx, or_none ? "str or None" : "str", value);
    return false;
  }
  out.object = value;
  return true;
}

// Only the two singletons pass, so 1, 0 and other truthy objects are refused, although the integer
// extractors accept bool.
bool extract(PyObject* value, bool& out, const ArgContext& ctx, bool or_none) {
  if (value == Py_True) {
    out = true;
    return true;
  }
  if (value == Py_False) {
    out = false;
    return true;
  }
  raise_wrong_type(ctx, or_none ? "bool or None" : "bool", value);
  return false;
}

bool extract(PyObject* value, std::uint8_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}
bool extract(PyObject* value, std::uint16_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}
bool extract(PyObject* value, std::uint32_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}
bool extract(PyObject* value, std::uint64_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}
bool extract(PyObject* value, std::int32_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}
bool extract(PyObject* value, std::int64_t& out, const ArgContext& ctx, bool or_none) {
  return extract_int(value, out, ctx, or_none);
}

// bytes and bytearray are copied in one step; other sequences are copied item by item.
bool extract(PyObject* value, Bytes& out, const ArgContext& ctx, bool or_none) {
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    out.assign(data, data + PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
    out.assign(data, data + PyByteArray_GET_SIZE(value));
    return true;
  }
  // Text is not bytes, although it is a sequence.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_wrong_type(ctx, or_none ? kBytesExpectedOrNone : kBytesExpected, value);
    return false;
  }
  // A list or tuple is used as it is; any other sequence is first copied into a list.
  Ref sequence = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!sequence) return false;
  out.clear();
  // Items are fetched one by one and the size is read on every round:
  // __index__ of an item may change a list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    // PySequence_GetItem returns a new reference, so the item stays alive even if its own
    // __index__ removes it from the list.
    Ref item = Ref::steal(PySequence_GetItem(sequence.get(), i));
    if (!item) return false;
    std::uint8_t byte = 0;
    // For [1, 300], item 1 fails with "item 1 must be an int from 0 to 255", and out keeps the
    // bytes read before the failure.
    switch (read_int(item.get(), byte)) {
      case IntStatus::Ok:
        out.push_back(byte);
        break;
      case IntStatus::NotInt:
        PyErr_Format(PyExc_TypeError, "%s argument '%s' item %zd must be int, not %s",
                     call_name(ctx.function).c_str(), std::string(ctx.name).c_str(), i,
                     type_name(item.get()));
        return false;
      case IntStatus::OutOfRange:
        PyErr_Format(PyExc_OverflowError, "%s argument '%s' item %zd must be an int from 0 to 255",
                     call_name(ctx.function).c_str(), std::string(ctx.name).c_str(), i);
        return false;
      case IntStatus::Error:
        return false;
    }
  }
  return true;
}

// Strings are refused although they are sequences, as in the bytes extractor.
bool extract(PyObject* value, ObjectList& out, const ArgContext& ctx, bool or_none) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_wrong_type(ctx, or_none ? "a sequence or None" : "a sequence", value);
    return false;
  }
  Ref sequence = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!sequence) return false;
  out.clear();
  // Without a global interpreter lock another thread could resize the list
  // while we copy it; the critical section (free with the lock) prevents it.
  Py_BEGIN_CRITICAL_SECTION(sequence.get());
  // The size is read only once: copying the items runs no Python code, so the list cannot change
  // inside the critical section.
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.get());
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    out.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(sequence.get(), i)));
  }
  Py_END_CRITICAL_SECTION();
  return true;
}

// Takes any object, None included, without a check; there is no or_none form.
bool extract(PyObject* value, PyObject*& out, const ArgContext&) {
  out = value;
  return true;
}

// Each overload without or_none does the same extraction, with messages that do not mention None.
bool extract(PyObject* value, std::string& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, StrObject& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, bool& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::uint8_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::uint16_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::uint32_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::uint64_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::int32_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, std::int64_t& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, Bytes& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}
bool extract(PyObject* value, ObjectList& out, const ArgContext& ctx) {
  return extract(value, out, ctx, false);
}

// Serves functions that take any positional arguments and no keywords. An empty kwnames tuple
// counts as no keywords, and only the first name is reported.
bool accept_any_positional(const char* function, PyObject* kwnames) {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
               PyTuple_GET_ITEM(kwnames, 0));
  return false;
}

}  // namespace fenwix::py
