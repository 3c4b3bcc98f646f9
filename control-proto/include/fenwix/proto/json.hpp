// JSON values of the control protocol.
//
// nlohmann::json keeps object members in a std::map, so every object is held
// and written with its keys in ascending byte order, and a key repeated in
// inbound text keeps its last value. Numbers stay unsigned, signed or floating
// as they were written. Parsing is strict: trailing non-whitespace is an error.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fenwix {

using Json = nlohmann::json;

// Serialises `value` compactly (no whitespace between tokens). Fails with the
// JSON writer's own text, for example for a string that is not valid UTF-8.
std::expected<std::string, std::string> dump_json(const Json& value);

// Containers nested deeper than this are refused by `parse_json`. Copying,
// comparing and writing a JSON value recurse once per level, so this bound is
// what keeps a hostile message from exhausting the stack further on.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses exactly one JSON value from `text`. Fails with the reader's own text,
// or with a text of ours when containers nest deeper than `kMaxJsonDepth` or
// the text holds a NUL byte (which the reader would take for its end, letting
// anything after it through). The failure text is always valid UTF-8 (bytes
// that are not are shown as \xNN) and at most a few hundred bytes long,
// whatever the input, so it can be logged as it is.
std::expected<Json, std::string> parse_json(std::string_view text);

// A JSON value kept as the text it arrived in, parsed only when it is read.
// Only `check` (or a reader that has checked it the same way) makes one from
// inbound text, and it accepts exactly what `parse_json` accepts, so reading
// it never fails. Events carry their
// payloads this way: the thread that reads the connection checks a payload
// (without allocating) and queues one string, and whoever reads the event
// builds what it needs straight from the text.
class JsonText {
 public:
  // No value: reads as null.
  JsonText() = default;

  // `text` when `parse_json` would accept it, else nullopt.
  static std::optional<JsonText> check(std::string_view text);
  // `text`, which the subset reader (simple_json.hpp) has read as one
  // whole value: a reader that has just read it skips checking it again.
  static JsonText of_subset_text(std::string_view text) { return JsonText(std::string(text)); }
  // The compact text of `value`; strings that are not valid UTF-8 are
  // written with U+FFFD in place of the bad bytes.
  static JsonText of(const Json& value);

  // Empty when there is no value.
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The value; null when there is none. May throw std::bad_alloc.
  Json value() const;

  // Equal when they hold the same value, however it was written.
  friend bool operator==(const JsonText& a, const JsonText& b) {
    return a.text_ == b.text_ || a.value() == b.value();
  }

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace fenwix
