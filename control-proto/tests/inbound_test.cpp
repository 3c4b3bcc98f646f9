// Inbound text: classification by "type", reading replies and events, and
// turning a reply into a result or an error.
#include <gtest/gtest.h>

#include <random>

#include "fenwix/proto/frames.hpp"
#include "test_support.hpp"

namespace fenwix {
namespace {

using testing::contains;
using testing::is_valid_utf8;
using testing::json;
using testing::nested_arrays;

// Error texts end up in log records; whatever a peer sends, they stay short.
constexpr std::size_t kErrorTextLimit = 300;

// outcome_of turns the variant index straight into this enum, so the enumerators must stay in the
// same order as the alternatives of Inbound; reordering either one mislabels every outcome without
// any compile error.
enum class Outcome { Malformed, Reply, UnparseableReply, Event, UnparseableEvent, UnknownType };

Outcome outcome_of(const Inbound& inbound) { return static_cast<Outcome>(inbound.index()); }

// When unknown_type is left out it stays nullopt, and the loop checks it against the captured type
// of every UnknownType outcome. So "array", "numeric type", "null type" and "no type" also assert
// that no type string was kept, while "empty type name" expects an empty string that was kept.
struct ClassifyCase {
  std::string name;
  std::string text;
  Outcome expected;
  std::optional<std::string> unknown_type = std::nullopt;  // for UnknownType
};

// No case is wrapped in a try block, so an exception from classify_inbound fails the whole test.
// That is how "never throws" gets checked, including for the 100000-character unterminated string
// and the 200000-level nestings.
TEST(ClassifyInboundTest, ClassifiesByTypeAndNeverThrows) {
  // Shared base for the trailing-content cases, so those cases differ from an accepted reply only
  // in what follows the closing brace.
  const std::string ok_reply = R"({"type":"reply","id":"c-1","status":"ok"})";
  // Long enough that an error text quoting the offending input would exceed kErrorTextLimit unless
  // the reader cuts it short.
  const std::string huge_string(100000, 'x');
  // The NUL case checks that the whole length of the text is read rather than stopping at the
  // first zero byte. The two kMaxJsonDepth cases differ by one level of payload nesting and fall
  // on either side of the limit. The bracket case puts 5000 '[' inside a string, so they must not
  // count toward depth.
  const std::vector<ClassifyCase> cases = {
      {"reply", ok_reply, Outcome::Reply},
      {"event", R"({"type":"event","event":"StasisStart","channel":"ch"})", Outcome::Event},
      {"reply with a numeric id", R"({"type":"reply","id":3,"status":"ok"})",
       Outcome::UnparseableReply},
      {"reply with upper-case status", R"({"type":"reply","id":"c-1","status":"OK"})",
       Outcome::UnparseableReply},
      {"event without a name", R"({"type":"event","channel":"ch"})", Outcome::UnparseableEvent},
      {"array", "[1,2,3]", Outcome::UnknownType},
      {"numeric type", R"({"type":5,"id":"c-1","status":"ok"})", Outcome::UnknownType},
      {"null type", R"({"type":null})", Outcome::UnknownType},
      {"no type", R"({"id":"c-1","status":"ok"})", Outcome::UnknownType},
      {"a bare string that says reply", R"("reply")", Outcome::UnknownType},
      {"inbound command", R"({"type":"command","id":"c-1","verb":"x"})", Outcome::UnknownType,
       "command"},
      {"type spelling is case-sensitive", R"({"type":"Reply","id":"c-1","status":"ok"})",
       Outcome::UnknownType, "Reply"},
      {"empty type name", R"({"type":""})", Outcome::UnknownType, ""},
      {"repeated type: the last one counts",
       R"({"type":"event","id":"c-1","type":"reply","status":"ok"})", Outcome::Reply},
      {"trailing whitespace is fine", ok_reply + " \r\n\t", Outcome::Reply},
      {"trailing garbage", ok_reply + " x", Outcome::Malformed},
      {"two values", ok_reply + ok_reply, Outcome::Malformed},
      {"garbage hidden behind a NUL byte", ok_reply + std::string(1, '\0') + "garbage",
       Outcome::Malformed},
      {"empty text", "", Outcome::Malformed},
      {"whitespace only", "  \n", Outcome::Malformed},
      {"truncated object", R"({"type":"reply","id":"c-1")", Outcome::Malformed},
      {"invalid UTF-8 inside a string", "{\"type\":\"event\",\"event\":\"\xff\xfe\"}",
       Outcome::Malformed},
      {"invalid UTF-8 outside strings", "{\"type\":\"event\"\xc3}", Outcome::Malformed},
      {"unterminated long string", "{\"type\":\"event\",\"event\":\"" + huge_string,
       Outcome::Malformed},
      {"number beyond double range", R"({"type":"event","event":"X","payload":1e400})",
       Outcome::Malformed},
      {"integer beyond 64 bits is read as a float",
       R"({"type":"event","event":"X","payload":123456789012345678901234567890})",
       Outcome::Event},
      {"deep nesting at the top level", nested_arrays(200000), Outcome::Malformed},
      {"deep nesting inside a payload",
       R"({"type":"event","event":"X","payload":)" + nested_arrays(200000) + "}",
       Outcome::Malformed},
      {"payload nested up to the limit",
       R"({"type":"event","event":"X","payload":)" + nested_arrays(kMaxJsonDepth - 1) + "}",
       Outcome::Event},
      {"payload nested one level past the limit",
       R"({"type":"event","event":"X","payload":)" + nested_arrays(kMaxJsonDepth) + "}",
       Outcome::Malformed},
      {"brackets inside strings do not nest",
       R"({"type":"event","event":"X","payload":"\"[)" + std::string(5000, '[') + R"("})",
       Outcome::Event},
  };

  // SCOPED_TRACE labels any failure with the case name. ASSERT_EQ ends the test at the first wrong
  // outcome kind, because the checks after it assume that kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Inbound inbound = classify_inbound(c.text);
    ASSERT_EQ(outcome_of(inbound), c.expected);
    // Only the UnknownType alternative carries the type it found. Other outcomes skip this check.
    if (const auto* unknown = std::get_if<inbound::UnknownType>(&inbound)) {
      EXPECT_EQ(unknown->type, c.unknown_type);
    }
    // Points at the error text of whichever of the three error-bearing alternatives came back, and
    // stays null for Reply, Event and UnknownType. Each error must be non-empty, at most
    // kErrorTextLimit bytes, and valid UTF-8, even when the input held invalid bytes such as
    // "\xff\xfe".
    const std::string* error = nullptr;
    if (const auto* m = std::get_if<inbound::Malformed>(&inbound)) error = &m->error;
    if (const auto* r = std::get_if<inbound::UnparseableReply>(&inbound)) error = &r->error;
    if (const auto* e = std::get_if<inbound::UnparseableEvent>(&inbound)) error = &e->error;
    if (error != nullptr) {
      EXPECT_FALSE(error->empty());
      EXPECT_LE(error->size(), kErrorTextLimit);
      EXPECT_TRUE(is_valid_utf8(*error)) << *error;
    }
  }
}

// A case whose expected is nullopt must fail to read, and its error text must contain error_part.
// Every failing case below gives the quoted member name or the rejected value.
struct ReplyCase {
  std::string name;
  std::string text;
  std::optional<ReplyFrame> expected;  // nullopt: must not read
  std::string error_part = "";         // in the error text when it does not read
};

// Builds the expected frame with the type always FrameType::Reply, brace-initialised in the order
// id, type, status, result, error.
ReplyFrame reply(std::string id, ReplyStatus status, std::optional<Json> result = std::nullopt,
                 std::optional<ReplyError> error = std::nullopt) {
  return ReplyFrame{std::move(id), FrameType::Reply, status, std::move(result), std::move(error)};
}

// Null result and null error body count as absent, but false, 0 and 1 are kept. The error body is
// read whatever the status, so a broken one fails even an ok reply. An ok reply can keep both a
// result and an error body.
TEST(ReplyFrameTest, ReadsRepliesAndNamesTheOffendingMember) {
  using enum ReplyStatus;
  const std::vector<ReplyCase> cases = {
      {"ok without result", R"({"id":"c-3","type":"reply","status":"ok"})", reply("c-3", Ok)},
      {"null result is no result", R"({"id":"c-3","type":"reply","status":"ok","result":null})",
       reply("c-3", Ok)},
      {"a false result is still a result",
       R"({"id":"c-3","type":"reply","status":"ok","result":false})",
       reply("c-3", Ok, Json(false))},
      {"result kept as sent",
       R"({"id":"c-3","type":"reply","status":"ok","result":{"b":[1,{"x":null}],"a":"s"}})",
       reply("c-3", Ok, json(R"({"a":"s","b":[1,{"x":null}]})"))},
      {"error body",
       R"({"id":"c-4","type":"reply","status":"error","error":{"code":"not_found","message":"no such channel"}})",
       reply("c-4", Error, std::nullopt, ReplyError{ControlErrorCode::NotFound, "no such channel"})},
      {"null error body is no error body",
       R"({"id":"c-4","type":"reply","status":"error","error":null})", reply("c-4", Error)},
      {"ok reply keeps both result and error body",
       R"({"id":"c-5","type":"reply","status":"ok","result":1,"error":{"code":"conflict","message":""}})",
       reply("c-5", Ok, Json(1), ReplyError{ControlErrorCode::Conflict, ""})},
      {"unknown members ignored, also in the error body",
       R"({"id":"c-6","type":"reply","status":"error","extra":[1],"error":{"code":"unavailable","message":"m","detail":{}}})",
       reply("c-6", Error, std::nullopt, ReplyError{ControlErrorCode::Unavailable, "m"})},
      {"numeric id", R"({"id":3,"type":"reply","status":"ok"})", std::nullopt, R"("id")"},
      {"null id", R"({"id":null,"type":"reply","status":"ok"})", std::nullopt, R"("id")"},
      {"missing id", R"({"type":"reply","status":"ok"})", std::nullopt, R"("id")"},
      {"missing type", R"({"id":"c-1","status":"ok"})", std::nullopt, R"("type")"},
      {"unknown type spelling", R"({"id":"c-1","type":"REPLY","status":"ok"})", std::nullopt,
       R"("type")"},
      {"upper-case status", R"({"id":"c-1","type":"reply","status":"OK"})", std::nullopt,
       R"("status")"},
      {"boolean status", R"({"id":"c-1","type":"reply","status":true})", std::nullopt,
       R"("status")"},
      {"missing status", R"({"id":"c-1","type":"reply"})", std::nullopt, R"("status")"},
      {"unknown error code",
       R"({"id":"c-1","type":"reply","status":"error","error":{"code":"teapot","message":"m"}})",
       std::nullopt, "teapot"},
      {"error code spelling is case-sensitive",
       R"({"id":"c-1","type":"reply","status":"error","error":{"code":"NOT_FOUND","message":"m"}})",
       std::nullopt, R"("code")"},
      {"numeric error code",
       R"({"id":"c-1","type":"reply","status":"error","error":{"code":2,"message":"m"}})",
       std::nullopt, R"("code")"},
      {"error body without code",
       R"({"id":"c-1","type":"reply","status":"error","error":{"message":"m"}})", std::nullopt,
       R"("code")"},
      {"error body without message",
       R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found"}})",
       std::nullopt, R"("message")"},
      {"non-string message",
       R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found","message":7}})",
       std::nullopt, R"("message")"},
      {"error body that is a string",
       R"({"id":"c-1","type":"reply","status":"error","error":"boom"})", std::nullopt,
       R"("error")"},
      {"a broken error body spoils an ok reply too",
       R"({"id":"c-1","type":"reply","status":"ok","error":{"code":"teapot","message":"m"}})",
       std::nullopt, "teapot"},
      {"status value quoted only in part",
       R"({"id":"c-1","type":"reply","status":")" + std::string(5000, 's') + R"("})",
       std::nullopt, R"("status")"},
      {"not an object", R"(["c-1","reply","ok"])", std::nullopt, "object"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A const lvalue, so this first read takes the overload that leaves value intact. The second
    // read below passes a temporary instead.
    const Json value = json(c.text);
    const auto frame = ReplyFrame::from_json(value);
    if (c.expected) {
      // Streaming frame.error() shows the reader's reason when a case that should read does not.
      ASSERT_TRUE(frame.has_value()) << frame.error();
      EXPECT_EQ(*frame, *c.expected);
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_TRUE(contains(frame.error(), c.error_part));
      // The 5000-character status case checks that a long rejected value is cut short in the
      // message rather than quoted whole.
      EXPECT_LE(frame.error().size(), kErrorTextLimit);
    }
    // Reading from a value given up by the caller moves its result out; the
    // outcome must not differ.
    EXPECT_EQ(ReplyFrame::from_json(json(c.text)), frame);
  }
}

// The expected value is a Result<Json>: either a Json value or an error built with fail.
struct ResultCase {
  std::string name;
  ReplyFrame reply;
  Result<Json> expected;
};

// The status alone picks the branch. For Error, the error body becomes error::Remote with its code
// and message, and a missing body becomes ProtocolError; any result is ignored. For Ok, the result
// is returned, or a null Json when it is absent, and any error body is ignored.
TEST(ReplyToResultTest, TurnsRepliesIntoResultsOrErrors) {
  using enum ReplyStatus;
  const ReplyError not_found{ControlErrorCode::NotFound, "no such channel"};
  const std::vector<ResultCase> cases = {
      {"error body becomes a rejection", reply("c-1", Error, std::nullopt, not_found),
       fail({error::Remote{ControlErrorCode::NotFound, "no such channel"}})},
      {"result of an error reply is ignored", reply("c-1", Error, Json(1), not_found),
       fail({error::Remote{ControlErrorCode::NotFound, "no such channel"}})},
      {"error reply without a body", reply("c-1", Error),
       fail({error::Remote{ControlErrorCode::ProtocolError, "error reply without an error body"}})},
      {"error reply without a body but with a result", reply("c-1", Error, Json("x")),
       fail({error::Remote{ControlErrorCode::ProtocolError, "error reply without an error body"}})},
      {"ok without result is null", reply("c-1", Ok), Json()},
      {"ok with result", reply("c-1", Ok, json(R"({"a":[1]})")), json(R"({"a":[1]})")},
      {"error body of an ok reply is ignored", reply("c-1", Ok, Json(0), not_found), Json(0)},
      {"ok reply with only an error body is null", reply("c-1", Ok, std::nullopt, not_found),
       Json()},
  };

  // Compares the whole Result, so both the kind of error and its message text must match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_to_result(c.reply), c.expected);
  }
}

// Same layout as ReplyCase: expected nullopt means the text must not read, and error_part must
// appear in the error.
struct EventCase {
  std::string name;
  std::string text;
  std::optional<EventFrame> expected;
  std::string error_part = "";
};

// minimal sets only the event name and leaves every other member default. The "without payload"
// case therefore requires that a missing payload reads the same as a default-constructed one.
TEST(EventFrameTest, ReadsEventsAndNamesTheOffendingMember) {
  EventFrame minimal;
  minimal.event = "StasisStart";

  EventFrame full;
  full.event = "ChannelDtmfReceived";
  full.channel = "ch-1";
  full.app = "demo";
  full.call_id = "call-1";
  full.sip_call_id = "abc@host";
  // The input in "all members" lists duration_ms before digit. Equality with this payload
  // therefore relies on JsonText comparing without regard to the member order as sent.
  full.payload = JsonText::of(json(R"({"digit":"5","duration_ms":100})"));

  // A payload of 0 must stay a present payload and not be treated as missing, unlike a null
  // payload.
  EventFrame scalar_payload = minimal;
  scalar_payload.payload = JsonText::of(Json(0));

  const std::vector<EventCase> cases = {
      {"without payload: null payload, no optional members",
       R"({"type":"event","event":"StasisStart"})", minimal},
      {"all members",
       R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-1","app":"demo","call_id":"call-1","sip_call_id":"abc@host","payload":{"duration_ms":100,"digit":"5"}})",
       full},
      {"null optional members are absent",
       R"({"type":"event","event":"StasisStart","channel":null,"app":null,"call_id":null,"sip_call_id":null,"payload":null})",
       minimal},
      {"falsy payload kept", R"({"type":"event","event":"StasisStart","payload":0})",
       scalar_payload},
      {"unknown members ignored", R"({"type":"event","event":"StasisStart","extra":{"a":1}})",
       minimal},
      {"missing event name", R"({"type":"event","channel":"ch"})", std::nullopt, R"("event")"},
      {"null event name", R"({"type":"event","event":null})", std::nullopt, R"("event")"},
      {"numeric event name", R"({"type":"event","event":1})", std::nullopt, R"("event")"},
      {"numeric channel", R"({"type":"event","event":"X","channel":5})", std::nullopt,
       R"("channel")"},
      {"boolean app", R"({"type":"event","event":"X","app":true})", std::nullopt, R"("app")"},
      {"object call_id", R"({"type":"event","event":"X","call_id":{}})", std::nullopt,
       R"("call_id")"},
      {"array sip_call_id", R"({"type":"event","event":"X","sip_call_id":[]})", std::nullopt,
       R"("sip_call_id")"},
      {"missing type", R"({"event":"X"})", std::nullopt, R"("type")"},
      {"unknown type spelling", R"({"type":"Event","event":"X"})", std::nullopt, R"("type")"},
      {"not an object", "null", std::nullopt, "object"},
  };

  // As in the reply test, the second read passes a temporary and must give the same outcome as the
  // read from the const value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = json(c.text);
    const auto frame = EventFrame::from_json(value);
    if (c.expected) {
      ASSERT_TRUE(frame.has_value()) << frame.error();
      EXPECT_EQ(*frame, *c.expected);
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_TRUE(contains(frame.error(), c.error_part));
    }
    EXPECT_EQ(EventFrame::from_json(json(c.text)), frame);
  }
}


// The frame reader takes a shortcut for the common shape of replies and
// events; whatever it is given, the outcome must be the one that reading the
// whole document gives, down to the kind of every number.
bool identical(const Json& a, const Json& b) {
  // Json's own == treats numbers of different kinds as equal, for example 1 and 1.0. This
  // comparison therefore checks the value type at every level first, which catches a shortcut that
  // reads an integer as a float or a signed number as an unsigned one.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    // Walks both maps in step, which works because the sizes already match. Members must agree in
    // the order object_t keeps them, not merely as a set.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !identical(i->second, j->second)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.get_ref<const Json::array_t&>();
    const auto& y = b.get_ref<const Json::array_t&>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!identical(x[i], y[i])) return false;
    }
    return true;
  }
  // Both sides have the same type here, so == only compares values of one kind, including for
  // scalars.
  return a == b;
}

// Both absent counts as identical, and one absent with one present does not. *b is read only once
// a is known to be present, and so b too.
bool identical(const std::optional<Json>& a, const std::optional<Json>& b) {
  return a.has_value() == b.has_value() && (!a || identical(*a, *b));
}

::testing::AssertionResult same_outcome(std::string_view text) {
  // The public entry point may take the shortcut. detail::classify_inbound_document always reads
  // the whole document and serves as the reference.
  const Inbound fast = classify_inbound(text);
  const Inbound whole = detail::classify_inbound_document(text);
  // PrintToString puts the input in the failure message with its control and non-ASCII bytes
  // escaped, so a failing random round can be reproduced from the log.
  auto failure = [&](std::string_view what) {
    return ::testing::AssertionFailure() << what << " for " << ::testing::PrintToString(std::string(text));
  };
  // The kinds are compared first, so each std::get on whole below reads the alternative that fast
  // holds and cannot throw bad_variant_access.
  if (fast.index() != whole.index()) return failure("different outcome kinds");
  if (const auto* r = std::get_if<inbound::Reply>(&fast)) {
    const auto& w = std::get<inbound::Reply>(whole).frame;
    // Frame == compares the result with Json's looser number equality. identical additionally
    // requires the same number kinds.
    if (!(r->frame == w) || !identical(r->frame.result, w.result)) return failure("different replies");
  } else if (const auto* e = std::get_if<inbound::Event>(&fast)) {
    const auto& w = std::get<inbound::Event>(whole).frame;
    // Same strictness applied to the event payload, through the Json value that the JsonText
    // holds.
    if (!(e->frame == w) || !identical(e->frame.payload.value(), w.payload.value())) return failure("different events");
  } else if (const auto* m = std::get_if<inbound::Malformed>(&fast)) {
    // Error texts must match byte for byte. For UnknownType, matching kinds is all that is
    // checked.
    if (m->error != std::get<inbound::Malformed>(whole).error) return failure("different errors");
  } else if (const auto* u = std::get_if<inbound::UnparseableReply>(&fast)) {
    if (u->error != std::get<inbound::UnparseableReply>(whole).error) return failure("different errors");
  } else if (const auto* u = std::get_if<inbound::UnparseableEvent>(&fast)) {
    if (u->error != std::get<inbound::UnparseableEvent>(whole).error) return failure("different errors");
  }
  return ::testing::AssertionSuccess();
}

// Fixed texts near the edges of the common shape. They include duplicate keys, integers at and
// just past the 64-bit limits, floats, a leading zero, a bare minus, truncated or extended
// literals, trailing commas, missing separators, byte order marks, NULs, escaped ids, and nesting
// depths of 31, 33, 70 and kMaxJsonDepth.
TEST(ClassifyInboundTest, ShortcutAgreesWithReadingTheWholeDocument) {
  // The UTF-8 byte order mark, placed both inside a value and before the whole document.
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::string> texts = {
      R"({"id":"c-1","type":"reply","status":"ok","result":{"channel":"b-1","playback_id":"pb-1"}})",
      R"({"id":"c-2","type":"reply","status":"ok"})",
      R"({"type":"reply","id":"c-3","result":null,"status":"ok"})",
      R"({"id":"c-4","type":"reply","status":"ok","result":[1,-2,0,-0,"x",true,false,null,{"a":[]},[]]})",
      R"( { "id" : "c-5" , "type" : "reply" , "status" : "ok" , "result" : 17 } )",
      R"({"id":"c-6","type":"reply","status":"error","error":{"code":"not_found","message":"m"}})",
      R"({"id":"c-7","type":"reply","status":"ok","error":null})",
      R"({"id":"c-8","type":"reply","status":"ok","result":{"a":1,"a":2}})",
      R"({"id":"c-9","type":"reply","status":"ok","result":{"b":1,"a":{"d":[1,2],"c":"x"}}})",
      R"({"id":"c-10","type":"reply","status":"ok","result":18446744073709551615})",
      R"({"id":"c-11","type":"reply","status":"ok","result":18446744073709551616})",
      R"({"id":"c-12","type":"reply","status":"ok","result":-9223372036854775808})",
      R"({"id":"c-13","type":"reply","status":"ok","result":-9223372036854775809})",
      R"({"id":"c-14","type":"reply","status":"ok","result":[1.5,1e3,-0.0,2E-2]})",
      R"({"id":"c-15","type":"reply","status":"ok","result":01})",
      R"({"id":"c-16","type":"reply","status":"ok","result":-})",
      R"({"id":"c-17","type":"reply","status":"ok","result":{"s":"a\"b\\c\u00e9\n"}})",
      "{\"id\":\"c-18\",\"type\":\"reply\",\"status\":\"ok\",\"result\":{\"s\":\"\xc3\xa9\"}}",
      "{\"id\":\"c-19\",\"type\":\"reply\",\"status\":\"ok\",\"result\":{\"s\":\"\xff\"}}",
      "{\"id\":\"c-20\",\"type\":\"reply\",\"status\":\"ok\",\"result\":\"\x7f\"}",
      "{\"id\":\"c-21\",\"type\":\"reply\",\"status\":\"ok\",\"result\":" + bom + "1}",
      "{\"id\":\"c-22\",\"type\":\"reply\",\"status\":\"ok\",\"result\":" + bom + "{}}",
      bom + R"({"id":"c-23","type":"reply","status":"ok"})",
      R"({"id":"c-24","type":"reply","status":"ok","result":tru})",
      R"({"id":"c-25","type":"reply","status":"ok","result":truex})",
      R"({"id":"c-26","type":"reply","status":"ok","result":[1,]})",
      R"({"id":"c-27","type":"reply","status":"ok","result":{"a":1,}})",
      R"({"id":"c-28","type":"reply","status":"ok","result":{"a" 1}})",
      R"({"id":"c-29","type":"reply","status":"ok","result":[1 2]})",
      R"({"id":"c-30","type":"reply","status":"ok","result":1} )",
      R"({"id":"c-31","type":"reply","status":"ok","result":1}})",
      R"({"id":"c-32","type":"reply","status":"ok","result":1,"id":"c-33"})",
      R"({"id":"c\u002d34","type":"reply","status":"ok"})",
      R"({"id":"c-35","type":"reply","status":"OK"})",
      R"({"id":5,"type":"reply","status":"ok"})",
      R"({"type":"reply","status":"ok"})",
      R"({"id":"c-36","type":"reply","status":"ok","result":)" + nested_arrays(31) + "}",
      R"({"id":"c-37","type":"reply","status":"ok","result":)" + nested_arrays(33) + "}",
      R"({"id":"c-38","type":"reply","status":"ok","result":)" + nested_arrays(70) + "}",
      R"({"id":"c-39","type":"reply","status":"ok","result":)" + nested_arrays(kMaxJsonDepth) + "}",
      R"({"id":"c-40","type":"reply","status":"ok","result":"a)" + std::string(1, '\0') + R"("})",
      R"({"id":"c-41","type":"reply","status":"ok","result":1)" + std::string(1, '\0') + "}",
      R"({"id":"c-42","type":"reply","status":"ok","result":{"":""}})",
      R"({"id":"c-43","type":"reply","status":"ok","result":"\\"})",
      R"({"id":"c-44","type":"reply","status":"ok","result":["]"]})",
      R"({"type":"event","event":"ChannelDtmfReceived","channel":"b-1","payload":{"digit":"5","duration_ms":100,"seq":7}})",
      R"({"type":"event","event":"StasisStart","channel":"b-2","app":"a","call_id":"k","sip_call_id":"s@h","payload":{"x":"\u00e9\n"}})",
      R"({"type":"event","event":"X","channel":null,"app":null,"call_id":null,"sip_call_id":null})",
      R"({"type":"event","event":"Y","payload":"str"})",
      R"({"type":"event","event":"Y","payload":null})",
      R"({"type":"event","event":"Y","channel":5})",
      R"({"type":"event","event":"Y","channel":nul})",
      R"({"type":"event","event":"Y","channel":"a","channel":"b"})",
      R"({"type":"event","event":"Y","id":"c-1"})",
      R"({"type":"event","channel":"b-1"})",
      "{\"type\":\"event\",\"event\":\"\xc3\xa9\"}",
      R"({"type":"command","id":"c-1"})",
      R"({"type":"event","event":"X","type":"reply","id":"c-1","status":"ok"})",
      R"({})",
      R"([])",
      "",
  };
  // EXPECT rather than ASSERT, so every disagreeing text is reported in one run.
  for (const auto& text : texts) EXPECT_TRUE(same_outcome(text));

  // Typical messages with a few random edits each: most edits break the
  // shape the shortcut expects, some only move it to the edge of it.
  const std::string alphabet = std::string("{}[]\":,\\ \t\nnul0123456789-+.eEtrfalsidc\x01\x7f\xc3\xa9\xff\xef\xbb\xbf") +
                               std::string(1, '\0');
  // Typical replies and events, one of which is picked at random each round as the text to edit.
  const std::vector<std::string> seeds = {
      R"({"id":"c-1","type":"reply","status":"ok","result":{"channel":"b-1","playback_id":"pb-1"}})",
      R"({"id":"c-4","type":"reply","status":"ok","result":[1,-2,0,"x",true,false,null,{"a":[]},[]]})",
      R"({"id":"c-5","type":"reply","status":"ok","result":{"a":1,"a":-20,"b":{"c":[0]}}})",
      R"({"id":"c-6","type":"reply","status":"error","error":{"code":"not_found","message":"m"}})",
      R"({"type":"event","event":"ChannelDtmfReceived","channel":"b-1","payload":{"digit":"5","seq":7}})",
      R"({"type":"event","event":"X","channel":null,"app":"a","call_id":"k","sip_call_id":"s@h"})",
  };
  // A fixed seed makes every run draw the same 20000 edited texts, so the round number in a
  // failure identifies the input.
  std::mt19937_64 random(20261211);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    // Zero to three edits, so about a quarter of the rounds check an unedited seed.
    const int edits = static_cast<int>(random() % 4);
    // The empty check keeps random() % text.size() from dividing by zero if erasures ever empty
    // the text.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      // Insertion, erasure and replacement are equally likely, each at a uniformly chosen position
      // with a character from alphabet.
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: text.erase(at, 1); break;
        default: text[at] = c; break;
      }
    }
    // ASSERT stops at the first failing round, so a single shortcut fault does not flood the log
    // with thousands of failures.
    ASSERT_TRUE(same_outcome(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace fenwix
