// The asyncio bridge: background work hands its outcomes to futures on the
// application's event loop.
//
// A method that starts background work captures the loop (`capture_loop`),
// creates a future on it (`Pending::create`) and returns the future. The
// background work keeps the `Completion` and resolves it from whatever
// thread it finishes on with a `Converter`: a C++ callable that builds the
// Python result later, on the loop's thread, with the interpreter lock held.
// Network threads therefore never wait for the lock to deliver a result.
//
// Outcomes go onto a per-loop queue as C++ values. The loop is woken once per
// batch, only when the queue goes from empty to non-empty: through an eventfd
// registered once per loop with `loop.add_reader` (no interpreter lock needed
// to wake it), or, for a loop without `add_reader`, through
// `loop.call_soon_threadsafe` from a helper thread. The loop's thread then
// converts every queued outcome and resolves its future, skipping futures
// that are already done (cancelled). Outcomes for a loop that has been
// closed, or that no longer exists, are dropped silently.
//
//   PyObject* Call_hangup(...) {
//     ... parse arguments ...
//     auto pending = Pending::create({"Call", "hangup"});
//     if (!pending) return nullptr;                // no running loop
//     call.sip(SipVerb::Hangup, std::move(args),
//              [done = std::move(pending->completion)](Result<Json> r) mutable {
//                std::move(done).resolve(none_outcome(std::move(r)));
//              });
//     return pending->future.release();
//   }
//
// loops.hpp captures the loop, completion.hpp makes futures and resolves
// them, outcomes.hpp has the converters; channel.hpp and callables.hpp are
// the machinery underneath, private to the bridge.
#pragma once

#include "bridge/completion.hpp"
#include "bridge/loops.hpp"
#include "bridge/outcomes.hpp"
