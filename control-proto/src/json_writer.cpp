#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace fenwix::detail {

namespace {

// Writes one value with the JSON library's own writer, appending straight to
// `out`. Strings are escaped and checked for valid UTF-8 by it, and numbers
// spelt by it.
void append_with_writer(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::strict);
  writer.dump(value, false, false, 0);
}

// Printable ASCII other than the quote and the backslash: written as it is,
// with no escape and nothing to check.
bool is_plain_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!is_plain_text(text)) {
    append_with_writer(out, Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Command arguments are small objects of short ASCII strings, integers and
// booleans. The library writer costs more than the text it writes for those
// (it sets up a writer and reads the locale for every call), so such values
// are written here; anything else (a float, a string needing an escape or a
// UTF-8 check, a binary value) goes to the library writer for that value
// alone, so the text and every error are exactly the library's.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto [end, ec] =
          value.is_number_unsigned()
              ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
              : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.append(digits, end);
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  append_with_writer(out, value);
}

}  // namespace fenwix::detail
