// Writing outbound JSON text a piece at a time, appended to a string the
// caller is building. The text is exactly what `dump_json` would write for
// the same value, and a value it refuses is refused here too.
// Internal to the protocol library.
#pragma once

#include <string>
#include <string_view>

#include "fenwix/proto/json.hpp"

namespace fenwix::detail {

// Appends `text` as a JSON string. Throws `Json::exception` when `text` is
// not valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` compactly. Throws `Json::exception` for a value the JSON
// library's writer refuses (a string that is not valid UTF-8). On a throw,
// `out` holds whatever had been appended before the offending value.
void append_json(std::string& out, const Json& value);

}  // namespace fenwix::detail
