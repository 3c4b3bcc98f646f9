#include "supervision.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace fenwix::detail {

namespace {

namespace sv = supervision;

// A refused upgrade ends supervision only when the refusal is about the
// token (401, 403): retrying cannot help until someone changes it. Any other
// status (a proxy's 502/503 while the switch restarts, a 404 from a
// half-deployed route) says nothing about the token, and the switch may well
// come back, so supervision backs off and tries again.
bool is_final_refusal(const ControlError& error) {
  const auto* refused = error.as<error::HandshakeRejected>();
  return refused != nullptr && (refused->status == 401 || refused->status == 403);
}

std::string_view event_name(const SupervisionEvent& event) {
  static constexpr std::string_view kNames[] = {
      "SessionFound",   "AttemptSucceeded", "AttemptFailed",     "BackoffElapsed",
      "ResyncFinished", "ConnectionLost",   "ShutdownRequested",
  };
  static_assert(std::size(kNames) == std::variant_size_v<SupervisionEvent>);
  return kNames[event.index()];
}

}  // namespace

Supervision::Supervision(std::chrono::nanoseconds backoff) noexcept
    : backoff_(std::min(backoff, sv::kMaxBackoff)) {}

SupervisionAction Supervision::start() {
  if (step_ != Step::NotStarted) throw std::logic_error("supervision: started twice");
  step_ = Step::Connecting;
  return sv::Connect{};
}

SupervisionAction Supervision::on(SupervisionEvent event) {
  // A shutdown wins wherever supervision stands, but only once it has
  // started and not after it has stopped: those are the caller's mistakes
  // like any other event out of place.
  if (std::holds_alternative<sv::ShutdownRequested>(event) && step_ != Step::NotStarted &&
      step_ != Step::Stopped) {
    step_ = Step::Stopped;
    return sv::Stop{Result<void>{}};
  }
  switch (step_) {
    case Step::Connecting:
      if (std::holds_alternative<sv::SessionFound>(event)) {
        step_ = Step::Watching;
        return sv::Watch{};
      }
      // Every session supervision adopts replaces one that was lost, so the
      // switch is asked which channels survived.
      if (std::holds_alternative<sv::AttemptSucceeded>(event)) {
        step_ = Step::Resyncing;
        return sv::Resync{};
      }
      if (auto* failed = std::get_if<sv::AttemptFailed>(&event)) {
        if (is_final_refusal(failed->error)) {
          step_ = Step::Stopped;
          return sv::Stop{fail(std::move(failed->error))};
        }
        step_ = Step::BackingOff;
        return sv::BackOff{std::move(failed->error), backoff_};
      }
      break;
    case Step::BackingOff:
      if (std::holds_alternative<sv::BackoffElapsed>(event)) {
        step_ = Step::Connecting;
        return sv::Connect{};
      }
      break;
    case Step::Resyncing:
      // The session is kept whatever the resync did.
      if (std::holds_alternative<sv::ResyncFinished>(event)) {
        step_ = Step::Watching;
        return sv::Watch{};
      }
      break;
    case Step::Watching:
      // A lost connection is re-established at once; only failed attempts
      // wait for the back-off.
      if (std::holds_alternative<sv::ConnectionLost>(event)) {
        step_ = Step::Connecting;
        return sv::Reconnect{};
      }
      break;
    case Step::NotStarted:
    case Step::Stopped:
      break;
  }
  // In the order of `Step`.
  static constexpr std::string_view kSteps[] = {"before start", "while connecting",
                                                "while backing off", "while resyncing",
                                                "while watching", "after stop"};
  static_assert(std::size(kSteps) == static_cast<std::size_t>(Step::Stopped) + 1);
  throw std::logic_error("supervision: " + std::string(event_name(event)) + " " +
                         std::string(kSteps[static_cast<std::size_t>(step_)]));
}

}  // namespace fenwix::detail
