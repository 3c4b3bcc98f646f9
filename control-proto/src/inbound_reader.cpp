#include "inbound_reader.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "fenwix/proto/simple_json.hpp"

namespace fenwix::detail {

namespace {

// Nearly every inbound message is a compact reply or event whose envelope
// members are short ASCII strings: {"id":"c-7","type":"reply","status":"ok",
// "result":{...}}. Such a message is read here without building a document
// for the envelope; only "result" is parsed, from its own slice of the text,
// and "payload" is only checked: an event carries it on as text. Whatever
// looks any different (an escape or a byte outside
// printable ASCII in an envelope string, a member this reader does not
// expect, a repeated member, an error body, deep nesting, anything after the
// closing brace) makes it give up, and `classify_inbound_document` reads the
// whole text instead. So the fast path only ever accepts text the full parse
// would accept, with the same outcome.
class EnvelopeReader : simple_json::TextCursor {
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
      auto result = parse_json(result_);
      if (!result) return std::nullopt;
      if (!result->is_null()) frame.result = std::move(*result);
    }
    return inbound::Reply{std::move(frame)};
  }

  std::optional<Inbound> event() {
    if ((seen_ & ~kEventMembers) != 0 || !(seen_ & kEvent)) return std::nullopt;
    EventFrame frame;
    frame.event.assign(event_);
    frame.channel = std::move(channel_);
    frame.app = std::move(app_);
    frame.call_id = std::move(call_id_);
    frame.sip_call_id = std::move(sip_call_id_);
    if (payload_in_subset_) {
      frame.payload = JsonText::of_subset_text(payload_);
    } else if (seen_ & kPayload) {
      auto payload = JsonText::check(payload_);
      if (!payload) return std::nullopt;
      frame.payload = std::move(*payload);
    }
    return inbound::Event{std::move(frame)};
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
      case kPayload: return payload_slice();
    }
    return false;
  }

  // A payload is nearly always in the subset: checked as it is measured,
  // in one pass; anything else is measured here and checked in full later.
  bool payload_slice() {
    simple_json::Checker checker;
    simple_json::Reader<simple_json::Checker> reader(text_.substr(pos_), checker);
    std::size_t length = 0;
    if (reader.read_leading(length)) {
      payload_ = text_.substr(pos_, length);
      pos_ += length;
      payload_in_subset_ = true;
      return true;
    }
    return value_slice(payload_);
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
  bool payload_in_subset_ = false;
  std::string_view id_, type_, status_, event_, result_, payload_;
  std::optional<std::string> channel_, app_, call_id_, sip_call_id_;
};

}  // namespace

std::optional<Inbound> classify_inbound_shortcut(std::string_view text) {
  return EnvelopeReader(text).read();
}

}  // namespace fenwix::detail
