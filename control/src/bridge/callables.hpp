// The Python callables asyncio holds for the bridge: the eventfd reader that
// drains a loop's channel, the weak reference callback that notices a loop
// has gone, and the done-callback that runs a future's cancellation hook.
//
// Each is a built-in function whose `self` is a capsule owning the C++
// state; the capsule's destructor tells us when asyncio let go of it. All of
// them are made and called with the interpreter lock held.
#pragma once

#include "bridge/channel.hpp"
#include "bridge/completion.hpp"
#include "capi/ref.hpp"

namespace fenwix::py {

// `channel.drain()`, as the eventfd's reader callback or for
// call_soon_threadsafe. Once made the reader registration of a selector
// loop (`closes_channel_on_release`), its release means the loop closed, and
// closes the channel.
Ref drain_callable(const ChannelPtr& channel);
void closes_channel_on_release(PyObject* drain_callable);

// Forgets the channel's loop, as the callback of a weak reference to it.
Ref loop_gone_callable(const ChannelPtr& channel);

// Runs `hook` (without the lock) if the future it is a done-callback of
// was cancelled.
Ref cancel_hook_callable(CancelHook hook);

}  // namespace fenwix::py
