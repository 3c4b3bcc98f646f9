// The outbound client's supervision policy: what `ControlClient::run` does
// next after each thing that happens to its connection. The coroutine that
// runs supervision performs the actions and reports the events; every
// decision is taken here, without sockets or timers.
//
// One step at a time: the machine hands out an action, whoever performs it
// reports what came of it as one event, and the machine answers with the
// next action.
//
//   Connect, Reconnect  SessionFound        -> Watch
//                       AttemptSucceeded    -> Resync
//                       AttemptFailed       -> BackOff, or Stop with the error
//                                              when the upgrade was refused
//                                              over the token (401, 403)
//   BackOff             BackoffElapsed      -> Connect
//   Resync              ResyncFinished      -> Watch
//   Watch               ConnectionLost      -> Reconnect
//   any of them         ShutdownRequested   -> Stop with success
//
// Internal to the client library. A plain value: one machine belongs to one
// run of the loop and is used from one coroutine; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "fenwix/proto/error.hpp"

namespace fenwix::detail {

namespace supervision {

// Actions.

// Look at the client's current session: a live one is supervised as it is
// (the first connection's, when supervision starts after `connect_first`);
// otherwise make a connection attempt now.
struct Connect {};
// The supervised session closed: log it, take it out of the client's slot,
// then as `Connect`.
struct Reconnect {};
// The attempt failed with `error`: log it, then wait `delay` (or until a
// shutdown) before the next attempt.
struct BackOff {
  ControlError error;
  std::chrono::nanoseconds delay;
};
// Ask the switch for the channels that survived on the session just adopted
// and deliver them.
struct Resync {};
// Wait until the supervised session closes (or a shutdown).
struct Watch {};
// Supervision is over; `run` ends with `outcome`.
struct Stop {
  Result<void> outcome;
};

// Events.

// `Connect` found a live session already in place.
struct SessionFound {};
// The attempt's session is now the client's current session.
struct AttemptSucceeded {};
// The attempt failed; a refused upgrade carries its HTTP status
// (`error::HandshakeRejected`).
struct AttemptFailed {
  ControlError error;
};
struct BackoffElapsed {};
// The resync ended, however it went: a failed one is logged, and the
// connection is kept all the same.
struct ResyncFinished {};
struct ConnectionLost {};
// The client is shutting down. Whoever performs an action reports this in
// preference to anything else it saw.
struct ShutdownRequested {};

// The back-off is capped here: the timer adds it to the clock's present
// time, and a longer one (`duration_from_ms` saturates a huge setting to
// about 292 years) would overflow and fire at once.
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::hours(24 * 365 * 100);

}  // namespace supervision

using SupervisionAction =
    std::variant<supervision::Connect, supervision::Reconnect, supervision::BackOff,
                 supervision::Resync, supervision::Watch, supervision::Stop>;

using SupervisionEvent =
    std::variant<supervision::SessionFound, supervision::AttemptSucceeded,
                 supervision::AttemptFailed, supervision::BackoffElapsed,
                 supervision::ResyncFinished, supervision::ConnectionLost,
                 supervision::ShutdownRequested>;

class Supervision {
 public:
  // `backoff` is the wait between failed attempts (the client's
  // `reconnect_backoff`), capped at `kMaxBackoff`.
  explicit Supervision(std::chrono::nanoseconds backoff) noexcept;

  // The first action: always `Connect`. Called once, before any event.
  SupervisionAction start();

  // The next action after `event`. An event that cannot follow the action
  // last handed out (a resync finishing while a session is watched, anything
  // after `Stop`, anything before `start`) is a programming error and throws
  // std::logic_error naming the event and the step.
  SupervisionAction on(SupervisionEvent event);

 private:
  // What the action last handed out is doing.
  enum class Step : std::uint8_t {
    NotStarted,
    Connecting,
    BackingOff,
    Resyncing,
    Watching,
    Stopped,
  };

  Step step_ = Step::NotStarted;
  std::chrono::nanoseconds backoff_;
};

}  // namespace fenwix::detail
