// A reader for the part of JSON that nearly every inbound result and payload
// is made of: objects, arrays, strings of printable ASCII without escapes,
// integers, true, false and null, nested a little.
//
// Anything else (an escape, a byte outside printable ASCII, a number with a
// fraction or an exponent or beyond 64 bits, deeper nesting, anything
// malformed) makes it give up, and the caller reads the text with the JSON
// library instead. It skips the library's set-up for every text (a lexer, a
// token buffer, the locale), which costs more than reading a small value.
//
// What it builds is up to a builder, so that the same grammar checks a text,
// builds a `Json` value, or builds the application's objects directly:
//
//   struct Builder {
//     using Value = ...;  using Object = ...;  using Array = ...;
//     bool string(std::string_view text, Value& out);        // plain ASCII
//     bool unsigned_integer(std::uint64_t n, Value& out);    // written without '-'
//     bool negative_integer(std::int64_t n, Value& out);     // written with '-'
//     bool boolean(bool b, Value& out);
//     bool null(Value& out);
//     bool begin_object(Object& object);
//     bool member(Object& object, std::string_view key, Value&& value);
//     bool end_object(Object&& object, Value& out);
//     bool begin_array(Array& array);
//     bool element(Array& array, Value&& value);
//     bool end_array(Array&& array, Value& out);
//   };
//
// A builder returns false when it cannot go on (out of memory, say); the
// reader then stops at once and `builder_failed()` tells the two apart.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace fenwix::simple_json {

// A position in a text, and the pieces of JSON syntax the protocol's
// short-cut readers share.
class TextCursor {
 protected:
  explicit TextCursor(std::string_view text) : text_(text) {}

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A string of printable ASCII without escapes; anything else is left to
  // the JSON library, which checks escapes and UTF-8.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <class Builder>
class Reader : TextCursor {
 public:
  using Value = typename Builder::Value;

  Reader(std::string_view text, Builder& builder) : TextCursor(text), builder_(builder) {}

  // The whole text as one value, or nullopt when it is not one in the subset
  // or the builder failed.
  std::optional<Value> read() {
    Value value{};
    if (!value_into(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

  // One value at the start of the text (after any whitespace), with
  // whatever follows it left alone; `end` is set to the offset just past
  // the value. Nullopt as for `read`.
  std::optional<Value> read_leading(std::size_t& end) {
    Value value{};
    if (!value_into(value, 0)) return std::nullopt;
    end = pos_;
    return value;
  }

  // Whether the last `read` stopped because the builder said so.
  bool builder_failed() const { return builder_failed_; }

 private:
  static constexpr std::size_t kMaxDepth = 32;

  bool built(bool ok) {
    if (!ok) builder_failed_ = true;
    return ok;
  }

  bool value_into(Value& out, std::size_t depth) {
    skip_space();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object_into(out, depth + 1);
      case '[':
        return array_into(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!plain_string(text)) return false;
        return built(builder_.string(text, out));
      }
      case 't':
        return literal("true") && built(builder_.boolean(true, out));
      case 'f':
        return literal("false") && built(builder_.boolean(false, out));
      case 'n':
        return literal("null") && built(builder_.null(out));
      default:
        return integer_into(out);
    }
  }

  bool object_into(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    typename Builder::Object object{};
    if (!built(builder_.begin_object(object))) return false;
    skip_space();
    if (!eat('}')) {
      for (;;) {
        skip_space();
        std::string_view key;
        if (!plain_string(key)) return false;
        skip_space();
        if (!eat(':')) return false;
        Value value{};
        if (!value_into(value, depth)) return false;
        if (!built(builder_.member(object, key, std::move(value)))) return false;
        skip_space();
        if (eat(',')) continue;
        if (!eat('}')) return false;
        break;
      }
    }
    return built(builder_.end_object(std::move(object), out));
  }

  bool array_into(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    typename Builder::Array array{};
    if (!built(builder_.begin_array(array))) return false;
    skip_space();
    if (!eat(']')) {
      for (;;) {
        Value value{};
        if (!value_into(value, depth)) return false;
        if (!built(builder_.element(array, std::move(value)))) return false;
        skip_space();
        if (eat(',')) continue;
        if (!eat(']')) return false;
        break;
      }
    }
    return built(builder_.end_array(std::move(array), out));
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool integer_into(Value& out) {
    const std::size_t begin = pos_;
    const bool negative = eat('-');
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    } else {
      return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      return false;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    if (negative) {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc{} || end != last) return false;
      return built(builder_.negative_integer(n, out));
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc{} || end != last) return false;
    return built(builder_.unsigned_integer(n, out));
  }

  Builder& builder_;
  bool builder_failed_ = false;
};

// The builder that builds nothing: whether a text is in the subset.
struct Checker {
  struct Value {};
  using Object = Value;
  using Array = Value;
  bool string(std::string_view, Value&) { return true; }
  bool unsigned_integer(std::uint64_t, Value&) { return true; }
  bool negative_integer(std::int64_t, Value&) { return true; }
  bool boolean(bool, Value&) { return true; }
  bool null(Value&) { return true; }
  bool begin_object(Object&) { return true; }
  bool member(Object&, std::string_view, Value&&) { return true; }
  bool end_object(Object&&, Value&) { return true; }
  bool begin_array(Array&) { return true; }
  bool element(Array&, Value&&) { return true; }
  bool end_array(Array&&, Value&) { return true; }
};

inline bool in_subset(std::string_view text) {
  Checker checker;
  return Reader<Checker>(text, checker).read().has_value();
}

}  // namespace fenwix::simple_json
