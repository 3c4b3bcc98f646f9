/*
 * Decodes UTF-8 into a str, turning undecodable bytes into backslash escapes.
 */
#include "capi/text.hpp"

namespace fenwix::py {

Ref str_from_utf8(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

}  // namespace fenwix::py
