// What Call.next_event() returns: a coroutine object that reads one event
// of a call.
//
// It takes its event off the call's stream only when the task awaiting it
// runs to receive it, as asyncio.Queue.get() does: a read that finds nothing
// queues up on the stream and yields a bare wake-up future; once woken it
// takes the event itself, at its own step. A read cancelled at any moment
// (before it was woken, or after and before it ran) has taken nothing, and
// passes its turn to the next reader, so no event is lost or overtaken. An
// event that is already queued is taken at the first step, without a loop
// turn.
//
// It implements the coroutine protocol (`__await__`, `send`, `throw`,
// `close`), so asyncio takes it wherever it takes a coroutine:
// `await`, `asyncio.create_task`, `asyncio.wait_for`, `TaskGroup`,
// `asyncio.run_coroutine_threadsafe`. Like a coroutine it may be made on any
// thread: it finds its event loop when it first has to wait.
#pragma once

#include <memory>

#include "capi/args.hpp"
#include "capi/objects.hpp"
#include "capi/ref.hpp"

#include "fenwix/client/call.hpp"

namespace fenwix::py {

// Creates the (unexported, not constructible from Python) type once per
// process. Called by module execution; false with a Python error set.
bool init_next_event_type();

// A read of `stream`. It waits (when it has to) on the event loop that runs
// it, so it may be made on any thread. A new reference, or null with a
// Python error set. Needs the lock.
PyObject* new_next_event(std::shared_ptr<fenwix::EventStream> stream);

}  // namespace fenwix::py
