// Futures for the background tasks of ControlClient and ControlServer: the
// long-running ones (run(), serve()) whose cancellation stops their
// coroutine, and the already-resolved ones of `async with`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/bridge.hpp"
#include "capi/ref.hpp"

#include "fenwix/proto/error.hpp"

namespace fenwix::py {

// Starts `body` on a strand of its own and returns a future on `loop` that
// resolves to None, or raises the ControlError `body` ended with (or a
// SystemError if it ended with an exception it was not cancelled by). Cancelling
// the future cancels the coroutine: a cancellation signal is emitted on the
// coroutine's strand, and it stops at its next suspension point. Null with a
// Python error set on failure. Needs the lock.
PyObject* start_cancellable(const LoopHandle& loop,
                            boost::asio::awaitable<fenwix::Result<void>> body);

// A future on the loop `capture_loop(caller)` finds, already given its
// outcome. Null with a Python error set on failure. Needs the lock.
PyObject* resolved_future(MethodName caller, Converter outcome);

}  // namespace fenwix::py
