/*
 * Reads inbound reply and event frames from JSON text and writes outbound command frames as JSON
 * text. `classify_inbound` tries the short-cut reader first and falls back to
 * `classify_inbound_document`, which parses the whole text and dispatches on the "type" member.
 * Both `from_json` overloads of each frame run the same `read_reply` or `read_event` template, so
 * the rvalue overload can move the result out instead of copying it. Validation failures come back
 * as error strings inside `std::expected`, and `reply_to_result` turns a parsed reply into a
 * `Result<Json>`.
 */
#include "fenwix/proto/frames.hpp"

#include <type_traits>
#include <utility>

#include "inbound_reader.hpp"
#include "json_writer.hpp"
#include "member_reader.hpp"

namespace fenwix {

namespace {

using detail::MemberReader;
using detail::quote_for_error;

// Compares the text against the wire name of each of the three types in turn; the match is exact,
// so "Reply" or any other text yields nullopt.
std::optional<FrameType> frame_type_from_wire(std::string_view text) {
  for (const auto type : {FrameType::Command, FrameType::Reply, FrameType::Event}) {
    if (wire_name(type) == text) return type;
  }
  return std::nullopt;
}

std::expected<FrameType, std::string> read_frame_type(const MemberReader& reader) {
  const Json* member = reader.find("type");
  if (member == nullptr) return std::unexpected(reader.missing("type"));
  if (!member->is_string()) return std::unexpected(reader.must_be("type", "a string"));
  const auto& text = member->get_ref<const std::string&>();
  if (auto type = frame_type_from_wire(text)) return *type;
  return std::unexpected(
      reader.must_be("type", "\"command\", \"reply\" or \"event\", not " + quote_for_error(text)));
}

std::expected<ReplyStatus, std::string> read_status(const MemberReader& reader) {
  const Json* member = reader.find("status");
  if (member == nullptr) return std::unexpected(reader.missing("status"));
  if (!member->is_string()) return std::unexpected(reader.must_be("status", "a string"));
  const auto& text = member->get_ref<const std::string&>();
  if (text == wire_name(ReplyStatus::Ok)) return ReplyStatus::Ok;
  if (text == wire_name(ReplyStatus::Error)) return ReplyStatus::Error;
  return std::unexpected(
      reader.must_be("status", "\"ok\" or \"error\", not " + quote_for_error(text)));
}

// An absent or null "error" member is not a failure: it yields an empty optional. An object body
// is read with its own reader labelled "reply error", and it needs both a known code and a string
// message.
std::expected<std::optional<ReplyError>, std::string> read_error_body(const MemberReader& reply) {
  const Json* body = reply.find("error");
  if (body == nullptr || body->is_null()) return std::optional<ReplyError>();
  if (!body->is_object()) return std::unexpected(reply.must_be("error", "an object or null"));

  const MemberReader reader(*body, "reply error");
  const Json* code_member = reader.find("code");
  if (code_member == nullptr) return std::unexpected(reader.missing("code"));
  if (!code_member->is_string()) return std::unexpected(reader.must_be("code", "a string"));
  const auto& code_text = code_member->get_ref<const std::string&>();
  const auto code = error_code_from_wire(code_text);
  if (!code) {
    return std::unexpected(
        reader.must_be("code", "a known error code, not " + quote_for_error(code_text)));
  }
  auto message = reader.required_string("message");
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<ReplyError>(ReplyError{*code, std::move(*message)});
}

// Takes a member out of the value being read: moved when the caller gave up
// the value, copied otherwise. Results and payloads are the large part of a
// frame, and the inbound path always owns the value it parsed.
template <class J>
Json take_member(J&& value, std::string_view key) {
  auto it = value.find(key);
  if (it == value.end()) return Json();
  if constexpr (std::is_const_v<std::remove_reference_t<J>>) {
    return *it;
  } else {
    return std::move(*it);
  }
}

// Members are checked in a fixed order (id, type, status, error, result), and the first failure is
// the one reported.
template <class J>
std::expected<ReplyFrame, std::string> read_reply(J&& value) {
  if (!value.is_object()) return std::unexpected(std::string("reply must be a JSON object"));
  const MemberReader reader(value, "reply");
  ReplyFrame frame;

  auto id = reader.required_string("id");
  if (!id) return std::unexpected(std::move(id.error()));
  frame.id = std::move(*id);

  auto type = read_frame_type(reader);
  if (!type) return std::unexpected(std::move(type.error()));
  frame.type = *type;

  auto status = read_status(reader);
  if (!status) return std::unexpected(std::move(status.error()));
  frame.status = *status;

  auto error = read_error_body(reader);
  if (!error) return std::unexpected(std::move(error.error()));
  frame.error = std::move(*error);

  // Last: it may move out of `value`, which the reader above still looks at.
  Json result = take_member(std::forward<J>(value), "result");
  // An absent result and an explicit null are both left unset, so `reply_to_result` turns either
  // into a null Json.
  if (!result.is_null()) frame.result = std::move(result);
  return frame;
}

// Only "event" is required. The four nullable string members may be absent or null, and either way
// they stay empty.
template <class J>
std::expected<EventFrame, std::string> read_event(J&& value) {
  if (!value.is_object()) return std::unexpected(std::string("event must be a JSON object"));
  const MemberReader reader(value, "event");
  EventFrame frame;

  auto type = read_frame_type(reader);
  if (!type) return std::unexpected(std::move(type.error()));
  frame.type = *type;

  auto name = reader.required_string("event");
  if (!name) return std::unexpected(std::move(name.error()));
  frame.event = std::move(*name);

  // Pairs each key with the frame member it fills, so that one loop reads all four; the first bad
  // member stops the read.
  const std::pair<std::string_view, std::optional<std::string>*> optional_members[] = {
      {"channel", &frame.channel},
      {"app", &frame.app},
      {"call_id", &frame.call_id},
      {"sip_call_id", &frame.sip_call_id},
  };
  for (const auto& [key, slot] : optional_members) {
    auto member = reader.nullable_string(key);
    if (!member) return std::unexpected(std::move(member.error()));
    *slot = std::move(*member);
  }

  // The payload is kept as compact text rather than as a value. A payload given as null is still
  // stored, as the text null.
  if (auto it = value.find("payload"); it != value.end()) frame.payload = JsonText::of(*it);
  return frame;
}

}  // namespace

// The switch covers every enumerator, so the empty view is returned only for a value outside them.
std::string_view wire_name(FrameType type) {
  switch (type) {
    case FrameType::Command:
      return "command";
    case FrameType::Reply:
      return "reply";
    case FrameType::Event:
      return "event";
  }
  return {};
}

std::string_view wire_name(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::Ok:
      return "ok";
    case ReplyStatus::Error:
      return "error";
  }
  return {};
}

CommandFrame CommandFrame::make(std::string id, std::optional<std::string> module,
                                std::string_view verb, Json target, Json args) {
  return CommandFrame{std::move(id), std::move(module), std::string(verb), std::move(target),
                      std::move(args)};
}

std::expected<std::string, std::string> CommandFrame::serialize() const {
  // The envelope is written by hand because a JSON object would put its
  // members in key order, and the frame's member order is fixed. Only the
  // values inside target and args are objects of their own, sorted as usual.
  try {
    std::string out;
    // Room for the envelope and a typical target and args: one allocation.
    out.reserve(192 + id.size() + verb.size() + (module ? module->size() : 0));
    out += "{\"id\":";
    detail::append_json_string(out, id);
    out += ",\"type\":\"command\"";
    if (module) {
      out += ",\"module\":";
      detail::append_json_string(out, *module);
    }
    out += ",\"verb\":";
    detail::append_json_string(out, verb);
    out += ",\"target\":";
    detail::append_json(out, target);
    out += ",\"args\":";
    detail::append_json(out, args);
    out += '}';
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ReplyFrame, std::string> ReplyFrame::from_json(const Json& value) {
  return read_reply(value);
}

std::expected<ReplyFrame, std::string> ReplyFrame::from_json(Json&& value) {
  return read_reply(std::move(value));
}

std::expected<EventFrame, std::string> EventFrame::from_json(const Json& value) {
  return read_event(value);
}

std::expected<EventFrame, std::string> EventFrame::from_json(Json&& value) {
  return read_event(std::move(value));
}

// Parses the whole text. A non-object, or an object without a string "type", is `UnknownType` with
// no name. A string type other than reply or event is `UnknownType` carrying that name.
Inbound detail::classify_inbound_document(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return inbound::Malformed{std::move(parsed.error())};
  Json& value = *parsed;

  const auto type = value.is_object() ? value.find("type") : value.end();
  if (type == value.end() || !type->is_string()) return inbound::UnknownType{};
  const auto& name = type->get_ref<const std::string&>();

  // The name is compared before `value` is moved into `from_json`, because `name` refers into
  // `value`.
  if (name == wire_name(FrameType::Reply)) {
    auto frame = ReplyFrame::from_json(std::move(value));
    if (!frame) return inbound::UnparseableReply{std::move(frame.error())};
    return inbound::Reply{std::move(*frame)};
  }
  if (name == wire_name(FrameType::Event)) {
    auto frame = EventFrame::from_json(std::move(value));
    if (!frame) return inbound::UnparseableEvent{std::move(frame.error())};
    return inbound::Event{std::move(*frame)};
  }
  return inbound::UnknownType{name};
}

// Both catch levels return `Malformed`, so `noexcept` holds. The inner try covers the allocation
// of the message string itself.
Inbound classify_inbound(std::string_view text) noexcept {
  // The session's reader calls this for every message a peer sends; nothing
  // a peer sends may escape it as an exception. Out of memory is the only
  // failure left after parsing, and it is reported like a bad message. Even
  // the text of that report can fail to allocate; the outcome is then
  // `Malformed` with an empty text.
  try {
    if (auto common = detail::classify_inbound_shortcut(text)) return std::move(*common);
    return detail::classify_inbound_document(text);
  } catch (...) {
    try {
      return inbound::Malformed{"out of memory while reading an inbound frame"};
    } catch (...) {
      return inbound::Malformed{};
    }
  }
}

// Takes the reply by value so that the error message and the result can be moved out. An error
// status without a body becomes a local `ProtocolError`. An ok status without a result gives a
// null Json, and any error body on an ok reply is ignored.
Result<Json> reply_to_result(ReplyFrame reply) {
  if (reply.status == ReplyStatus::Error) {
    if (reply.error) {
      return fail({error::Remote{reply.error->code, std::move(reply.error->message)}});
    }
    return fail({error::Remote{ControlErrorCode::ProtocolError,
                               "error reply without an error body"}});
  }
  return reply.result ? std::move(*reply.result) : Json();
}

}  // namespace fenwix
