// Python str objects from C++ text.
#pragma once

#include <string_view>

#include "capi/ref.hpp"

namespace fenwix::py {

// A Python str from UTF-8 bytes that never fails on bad bytes (they are
// shown as backslash escapes). Needs the lock.
Ref str_from_utf8(std::string_view text);

}  // namespace fenwix::py
