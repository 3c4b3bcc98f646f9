// The outbound client's supervision policy, step by step and without a
// connection: what follows a loss, a failed attempt, a refusal, a resync and
// a shutdown. The transport tests (client_test.cpp) hold the coroutine that
// performs these steps to the same behaviour against a fake switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "supervision.hpp"

namespace fenwix::detail {
namespace {

namespace sv = supervision;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kBackoff = 50ms;

ControlError refused(std::uint16_t status) { return {error::HandshakeRejected{status}}; }
const ControlError kRefusedConnection{error::WebSocket{"Connection refused"}};

// An action as a short text, so that a table can spell out what it expects
// and a failure shows what came instead.
std::string describe(const SupervisionAction& action) {
  struct Describe {
    std::string operator()(const sv::Connect&) const { return "connect"; }
    std::string operator()(const sv::Reconnect&) const { return "reconnect"; }
    std::string operator()(const sv::BackOff& b) const {
      return "back off " + format_duration(b.delay) + " after " + to_string(b.error);
    }
    std::string operator()(const sv::Resync&) const { return "resync"; }
    std::string operator()(const sv::Watch&) const { return "watch"; }
    std::string operator()(const sv::Stop& s) const {
      return s.outcome ? "stop" : "stop with " + to_string(s.outcome.error());
    }
  };
  return std::visit(Describe{}, action);
}

struct Step {
  SupervisionEvent event;
  std::string action;  // as `describe` writes it
};

// Starts a machine and feeds it `steps` in order, checking each answer.
void play(const std::vector<Step>& steps, std::chrono::nanoseconds backoff = kBackoff) {
  Supervision supervision(backoff);
  ASSERT_EQ(describe(supervision.start()), "connect");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    ASSERT_EQ(describe(supervision.on(steps[i].event)), steps[i].action);
  }
}

TEST(SupervisionPolicyTest, FollowsWhatHappensToTheConnection) {
  struct Case {
    std::string label;
    std::vector<Step> steps;
  };
  const std::string back_off = "back off 50ms after websocket error: Connection refused";
  const std::vector<Case> cases = {
      {"the first connection's session is watched, not resynced",
       {{sv::SessionFound{}, "watch"}}},
      {"a lost connection is replaced at once and resynced, every time",
       {{sv::SessionFound{}, "watch"},
        {sv::ConnectionLost{}, "reconnect"},
        {sv::AttemptSucceeded{}, "resync"},
        {sv::ResyncFinished{}, "watch"},
        {sv::ConnectionLost{}, "reconnect"},
        {sv::AttemptSucceeded{}, "resync"},
        {sv::ResyncFinished{}, "watch"}}},
      {"supervision started without a session connects, then resyncs",
       {{sv::AttemptSucceeded{}, "resync"}, {sv::ResyncFinished{}, "watch"}}},
      {"failed attempts are a back-off apart until one succeeds",
       {{sv::SessionFound{}, "watch"},
        {sv::ConnectionLost{}, "reconnect"},
        {sv::AttemptFailed{kRefusedConnection}, back_off},
        {sv::BackoffElapsed{}, "connect"},
        {sv::AttemptFailed{kRefusedConnection}, back_off},
        {sv::BackoffElapsed{}, "connect"},
        {sv::AttemptSucceeded{}, "resync"},
        {sv::ResyncFinished{}, "watch"}}},
      {"a session found in place after a back-off is watched as it is",
       {{sv::AttemptFailed{kRefusedConnection}, back_off},
        {sv::BackoffElapsed{}, "connect"},
        {sv::SessionFound{}, "watch"}}},
      {"a token refusal on a reconnection ends supervision with it",
       {{sv::SessionFound{}, "watch"},
        {sv::ConnectionLost{}, "reconnect"},
        {sv::AttemptFailed{refused(401)},
         "stop with unauthorized: the control token was rejected (HTTP 401)"}}},
      {"shutdown while watching",
       {{sv::SessionFound{}, "watch"}, {sv::ShutdownRequested{}, "stop"}}},
      {"shutdown while connecting", {{sv::ShutdownRequested{}, "stop"}}},
      {"shutdown while reconnecting",
       {{sv::SessionFound{}, "watch"},
        {sv::ConnectionLost{}, "reconnect"},
        {sv::ShutdownRequested{}, "stop"}}},
      {"shutdown while backing off",
       {{sv::AttemptFailed{kRefusedConnection}, back_off}, {sv::ShutdownRequested{}, "stop"}}},
      {"shutdown while resyncing",
       {{sv::AttemptSucceeded{}, "resync"}, {sv::ShutdownRequested{}, "stop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    play(c.steps);
  }
}

// Only a refusal over the token (401, 403) is final: retrying cannot help
// until someone changes it. Everything else, including the switch rejecting
// the hello as unauthorised, may go away, and is retried after the back-off.
TEST(SupervisionPolicyTest, OnlyATokenRefusalEndsSupervision) {
  struct Case {
    std::string label;
    ControlError error;
    bool final;
  };
  const std::vector<Case> cases = {
      {"401", refused(401), true},
      {"403", refused(403), true},
      {"400", refused(400), false},
      {"404 from a half-deployed route", refused(404), false},
      {"407 from a proxy", refused(407), false},
      {"500", refused(500), false},
      {"502 from a proxy", refused(502), false},
      {"503 while the switch restarts", refused(503), false},
      {"connection refused", kRefusedConnection, false},
      {"upgrade deadline missed",
       {error::WebSocket{"timed out connecting to the switch after 10s"}}, false},
      {"hello rejected as unauthorised",
       {error::Remote{ControlErrorCode::Unauthorized, "token revoked"}}, false},
      {"hello rejected as forbidden", {error::Remote{ControlErrorCode::Forbidden, "no"}}, false},
      {"hello unanswered", {error::Timeout{10s}}, false},
      {"bad hello reply", {error::Handshake{"bad hello reply: x"}}, false},
      {"peer hung up during the upgrade", closed_error(), false},
      {"unusable URL", {error::Config{"invalid control url"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = c.final
                                     ? "stop with " + to_string(c.error)
                                     : "back off 50ms after " + to_string(c.error);
    play({{sv::SessionFound{}, "watch"},
          {sv::ConnectionLost{}, "reconnect"},
          {sv::AttemptFailed{c.error}, expected}});
  }
}

// The timer adds the back-off to the clock's present time: however large the
// setting, the sum must not overflow (a wrapped deadline fires at once, and
// supervision would then retry without pause).
TEST(SupervisionPolicyTest, TheBackoffIsTheSettingAsFarAsTheClockReaches) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string label;
    std::chrono::nanoseconds setting;
    bool exact;  // the setting is used as it is
  };
  const std::vector<Case> cases = {
      {"none", 0ns, true},
      {"a fraction of a second", 250ms, true},
      {"a day", 24h, true},
      {"the largest setting there is", duration_from_ms(UINT64_MAX), false},
      {"nanoseconds at their limit", std::chrono::nanoseconds::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Supervision supervision(c.setting);
    supervision.start();
    const auto action = supervision.on(sv::AttemptFailed{kRefusedConnection});
    const auto* backoff = std::get_if<sv::BackOff>(&action);
    ASSERT_NE(backoff, nullptr) << describe(action);
    EXPECT_EQ(backoff->error, kRefusedConnection);
    if (c.exact) {
      EXPECT_EQ(backoff->delay, c.setting);
    } else {
      EXPECT_LE(backoff->delay, Clock::time_point::max() - Clock::now());
      // Still as good as for ever: a huge setting is never cut to a short one.
      EXPECT_GE(backoff->delay, std::chrono::hours(24 * 365 * 50));
    }
  }
}

// The coroutine must never feed an event the step cannot produce; if it
// does, the machine says so instead of guessing.
TEST(SupervisionPolicyTest, AnEventOutOfPlaceIsAProgrammingError) {
  struct Case {
    std::string label;
    std::vector<SupervisionEvent> before;  // after start
    SupervisionEvent event;
  };
  const std::vector<Case> cases = {
      {"a resync finishing while connecting", {}, sv::ResyncFinished{}},
      {"a back-off ending while connecting", {}, sv::BackoffElapsed{}},
      {"a loss while connecting", {}, sv::ConnectionLost{}},
      {"an attempt's outcome while watching", {sv::SessionFound{}}, sv::AttemptSucceeded{}},
      {"a resync finishing while watching", {sv::SessionFound{}}, sv::ResyncFinished{}},
      {"a loss while resyncing", {sv::AttemptSucceeded{}}, sv::ConnectionLost{}},
      {"a loss while backing off", {sv::AttemptFailed{kRefusedConnection}}, sv::ConnectionLost{}},
      {"an attempt's outcome while backing off",
       {sv::AttemptFailed{kRefusedConnection}},
       sv::AttemptSucceeded{}},
      {"anything after a stop", {sv::ShutdownRequested{}}, sv::SessionFound{}},
      {"a shutdown after a stop", {sv::ShutdownRequested{}}, sv::ShutdownRequested{}},
      {"a shutdown after a final refusal", {sv::AttemptFailed{refused(403)}},
       sv::ShutdownRequested{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Supervision supervision(kBackoff);
    supervision.start();
    for (const auto& event : c.before) supervision.on(event);
    EXPECT_THROW(supervision.on(c.event), std::logic_error);
  }

  Supervision unstarted(kBackoff);
  EXPECT_THROW(unstarted.on(sv::ShutdownRequested{}), std::logic_error);
  Supervision started(kBackoff);
  started.start();
  EXPECT_THROW(started.start(), std::logic_error);
}

}  // namespace
}  // namespace fenwix::detail
