#include "inbound_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace fenwix::detail {

namespace {

// A position in a text, and the pieces of JSON syntax both short-cut
// readers below share.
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

// Reads the values that nearly every result and payload is made of: objects,
// arrays, strings of printable ASCII without escapes, integers, true, false
// and null, nested a little. Anything else (an escape, a byte outside
// printable ASCII, a number with a fraction or an exponent or beyond 64 bits,
// deep nesting, anything malformed) makes it give up, and the JSON library
// reads the text instead. What it does read, it reads into the value the
// library would build: a non-negative integer unsigned, a negative one
// signed, and a repeated key replacing the earlier member. It skips the
// library's set-up for every text (a lexer, a token buffer, the locale),
// which costs more than reading a small value.
class SimpleValueReader : TextCursor {
 public:
  explicit SimpleValueReader(std::string_view text) : TextCursor(text) {}

  std::optional<Json> read() {
    Json value;
    if (!value_into(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr std::size_t kMaxDepth = 32;

  bool value_into(Json& out, std::size_t depth) {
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
        out = std::string(text);
        return true;
      }
      case 't':
        return literal("true", out, true);
      case 'f':
        return literal("false", out, false);
      case 'n':
        return literal("null", out, nullptr);
      default:
        return integer_into(out);
    }
  }

  bool object_into(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (eat('}')) return true;
    for (;;) {
      skip_space();
      std::string_view key;
      if (!plain_string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      if (!value_into(members[std::string(key)], depth)) return false;
      skip_space();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool array_into(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_space();
    if (eat(']')) return true;
    for (;;) {
      if (!value_into(elements.emplace_back(), depth)) return false;
      skip_space();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  template <class V>
  bool literal(std::string_view word, Json& out, V value) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out = value;
    return true;
  }

  bool integer_into(Json& out) {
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
      out = n;
    } else {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc{} || end != last) return false;
      out = n;
    }
    return true;
  }
};

// Nearly every inbound message is a compact reply or event whose envelope
// members are short ASCII strings: {"id":"c-7","type":"reply","status":"ok",
// "result":{...}}. Such a message is read here without building a document
// for the envelope; only "result" or "payload" is parsed, from its own slice
// of the text. Whatever looks any different (an escape or a byte outside
// printable ASCII in an envelope string, a member this reader does not
// expect, a repeated member, an error body, deep nesting, anything after the
// closing brace) makes it give up, and `classify_inbound_document` reads the
// whole text instead. So the fast path only ever accepts text the full parse
// would accept, with the same outcome.
class EnvelopeReader : TextCursor {
 public:
  explicit EnvelopeReader(std::string_view text) : TextCursor(text) {}

  std::optional<Inbound> read() {
    if (!members()) return std::nullopt;
    if (type_ == "reply") return reply();
    if (type_ == "event") return event();
    return std::nullopt;
  }

 private:
  // Envelope members, by the bit that marks them seen.
  enum Member : unsigned {
    kId = 1, kType = 2, kStatus = 4, kResult = 8, kEvent = 16, kChannel = 32, kApp = 64,
    kCallId = 128, kSipCallId = 256, kPayload = 512,
  };
  static constexpr unsigned kReplyMembers = kId | kType | kStatus | kResult;
  static constexpr unsigned kEventMembers =
      kType | kEvent | kChannel | kApp | kCallId | kSipCallId | kPayload;
  // Deeper values go to the full parse, which enforces the depth limit.
  static constexpr std::size_t kMaxFastDepth = 64;

  std::optional<Inbound> reply() {
    if ((seen_ & ~kReplyMembers) != 0 || !(seen_ & kId) || status_ != "ok") return std::nullopt;
    ReplyFrame frame;
    frame.id.assign(id_);
    if (seen_ & kResult) {
      auto result = parse_slice(result_);
      if (!result) return std::nullopt;
      if (!result->is_null()) frame.result = std::move(*result);
    }
    return inbound::Reply{std::move(frame)};
  }

  std::optional<Inbound> event() {
    if ((seen_ & ~kEventMembers) != 0 || !(seen_ & kEvent)) return std::nullopt;
    EventFrame frame;
    frame.event.assign(event_);
    frame.channel = channel_;
    frame.app = app_;
    frame.call_id = call_id_;
    frame.sip_call_id = sip_call_id_;
    if (seen_ & kPayload) {
      auto payload = parse_slice(payload_);
      if (!payload) return std::nullopt;
      frame.payload = std::move(*payload);
    }
    return inbound::Event{std::move(frame)};
  }

  static std::optional<Json> parse_slice(std::string_view slice) {
    if (auto simple = SimpleValueReader(slice).read()) return simple;
    auto value = parse_json(slice);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  bool members() {
    skip_space();
    if (!eat('{')) return false;
    skip_space();
    if (eat('}')) return finish();
    for (;;) {
      std::string_view key;
      skip_space();
      if (!plain_string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (eat(',')) continue;
      if (!eat('}')) return false;
      return finish();
    }
  }

  // Only whitespace may follow the object.
  bool finish() {
    skip_space();
    return pos_ == text_.size();
  }

  bool member(std::string_view key) {
    struct Slot {
      std::string_view key;
      Member bit;
    };
    static constexpr Slot kSlots[] = {
        {"id", kId}, {"type", kType}, {"status", kStatus}, {"result", kResult},
        {"event", kEvent}, {"channel", kChannel}, {"app", kApp}, {"call_id", kCallId},
        {"sip_call_id", kSipCallId}, {"payload", kPayload},
    };
    const auto slot = std::ranges::find(kSlots, key, &Slot::key);
    if (slot == std::end(kSlots) || (seen_ & slot->bit)) return false;
    seen_ |= slot->bit;
    switch (slot->bit) {
      case kId: return plain_string(id_);
      case kType: return plain_string(type_);
      case kStatus: return plain_string(status_);
      case kEvent: return plain_string(event_);
      case kChannel: return plain_string_or_null(channel_);
      case kApp: return plain_string_or_null(app_);
      case kCallId: return plain_string_or_null(call_id_);
      case kSipCallId: return plain_string_or_null(sip_call_id_);
      case kResult: return value_slice(result_);
      case kPayload: return value_slice(payload_);
    }
    return false;
  }

  bool plain_string_or_null(std::optional<std::string>& out) {
    if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return true;
    }
    std::string_view value;
    if (!plain_string(value)) return false;
    out.emplace(value);
    return true;
  }

  // The extent of one value, for the JSON reader to check and read later.
  bool value_slice(std::string_view& out) {
    const std::size_t begin = pos_;
    if (pos_ >= text_.size()) return false;
    const char first = text_[pos_];
    if (first == '"') {
      if (!skip_string()) return false;
    } else if (first == '{' || first == '[') {
      std::size_t depth = 0;
      do {
        const char c = text_[pos_];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          if (++depth > kMaxFastDepth) return false;
        } else if (c == '}' || c == ']') {
          --depth;
        }
      } while (depth > 0 && pos_ < text_.size());
      if (depth > 0) return false;
    } else {
      // A number or a literal: up to the next delimiter. It must start like
      // one: the JSON reader skips a byte-order mark at the start of its
      // input, which would let a mark in the middle of the message through.
      if (first != '-' && first != 't' && first != 'f' && first != 'n' &&
          (first < '0' || first > '9'))
        return false;
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
             !is_space(text_[pos_]))
        ++pos_;
    }
    out = text_.substr(begin, pos_ - begin);
    return !out.empty();
  }

  bool skip_string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  unsigned seen_ = 0;
  std::string_view id_, type_, status_, event_, result_, payload_;
  std::optional<std::string> channel_, app_, call_id_, sip_call_id_;
};

}  // namespace

std::optional<Inbound> classify_inbound_shortcut(std::string_view text) {
  return EnvelopeReader(text).read();
}

}  // namespace fenwix::detail
