/*
 * Builds CPython method tables and docstrings from `Method` declarations and keeps them for the
 * process. `method_table` turns each declaration into a `PyMethodDef` whose doc is the text
 * signature, a "--" line and the prose. It caches the table by the address of the list's first
 * element, so the same list yields the same table. `fill_type_slots` then writes that table, and
 * an optional doc, into a type's slot list. Every string goes through `kept_text` into a deque,
 * whose `emplace_back` never moves earlier elements, so the `c_str` pointers stay valid.
 */
#include "capi/methods.hpp"

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace fenwix::py {

namespace {

// Tables and docstrings live as long as the process: the types that point
// at them are never freed while objects of them may exist. Built under the
// interpreter lock, at module execution.
struct Kept {
  std::deque<std::string> docstrings;
  std::unordered_map<const Method*, std::vector<PyMethodDef>> tables;
};

Kept& kept() {
  static Kept* instance = new Kept;
  return *instance;
}

}  // namespace

std::string text_signature(std::string_view name, std::span<const Param> params,
                           bool any_positional, std::string_view self) {
  std::string text(name);
  text += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) text += ", ";
    first = false;
  };
  if (!self.empty()) {
    separate();
    text += self;
  }
  bool keyword_only = false;
  for (const Param& param : params) {
    separate();
    // The "*, " marker is written once, before the first keyword-only parameter and after its
    // comma, so a then keyword-only c gives "f($self, a, *, c=False)".
    if (param.kind == ParamKind::KeywordOnly && !keyword_only) {
      keyword_only = true;
      text += "*, ";
    }
    text += param.name;
    if (!param.required) {
      text += '=';
      text += param.default_text;
    }
  }
  if (any_positional) {
    separate();
    text += "*_args";
  }
  text += ')';
  return text;
}

std::string docstring(std::string_view signature_line, std::string_view prose) {
  std::string text(signature_line);
  text += "\n--\n\n";
  text += prose;
  return text;
}

const char* kept_text(std::string text) {
  return kept().docstrings.emplace_back(std::move(text)).c_str();
}

PyMethodDef* method_table(std::span<const Method> methods, std::string_view self) {
  std::vector<PyMethodDef>& table = kept().tables[methods.data()];
  // A non-empty entry means this list was built before, since a built table always holds at least
  // the sentinel.
  if (!table.empty()) return table.data();
  // Room for each method plus the null sentinel.
  table.reserve(methods.size() + 1);
  for (const Method& method : methods) {
    const char* doc = kept_text(
        docstring(text_signature(method.name, method.params, method.any_positional, self), method.doc));
    const char* name = kept_text(std::string(method.name));
    table.push_back(PyMethodDef{name, method.function, method.flags, doc});
  }
  // The all-null entry ends the table; CPython reads entries until it meets a null name.
  table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return table.data();
}

void fill_type_slots(std::span<PyType_Slot> slots, PyMethodDef* methods, const char* doc) {
  for (PyType_Slot& slot : slots) {
    // Only entries already in the list are changed; a list without a `Py_tp_doc` entry gets no
    // doc.
    if (slot.slot == Py_tp_methods) slot.pfunc = methods;
    if (slot.slot == Py_tp_doc && doc != nullptr) slot.pfunc = const_cast<char*>(doc);
  }
}

}  // namespace fenwix::py
