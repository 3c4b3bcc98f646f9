// Which event loop a method works with: capturing the running loop (or the
// loop of the handler dispatch this thread is running), the loop context
// run() / serve() keep for their handlers, and the registry of the loops'
// delivery channels.
//
// Capturing needs the interpreter lock; the handles and contexts it makes
// may be kept and released on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capi/ref.hpp"

namespace fenwix::py {

// The delivery queue of one event loop (bridge/channel.hpp). Shared by
// every completion and loop context for that loop; thread-safe.
class LoopChannel;
using ChannelPtr = std::shared_ptr<LoopChannel>;

// A loop to deliver to, as captured on the calling thread.
struct LoopHandle {
  Ref loop;
  ChannelPtr channel;
};

// The loop and context that run() / serve() capture for dispatching
// handlers: the loop, a copy of the caller's contextvars context, and the
// loop's channel. Shared by reference counting; may be released on any
// thread.
struct LoopContext {
  AnyThreadRef loop;
  AnyThreadRef context;
  ChannelPtr channel;

  // A handle for `Pending::create`. Needs the lock.
  LoopHandle handle() const { return LoopHandle{loop.clone(), channel}; }
};
using LoopContextPtr = std::shared_ptr<const LoopContext>;

// The Python method a loop is captured for, named in the error raised when
// there is none: {"ControlClient", "run"} reads "ControlClient.run()".
struct MethodName {
  std::string_view type;
  std::string_view method;
};

// The loop that a method called on this thread works with: inside a
// handler dispatch on a background thread (a live `DispatchScope`), the loop
// captured for that dispatch; otherwise the loop running in this thread.
// Without either, a RuntimeError that starts with asyncio's own "no running
// event loop" and says how `caller` must be called is raised, and nullopt
// returned. Needs the lock.
std::optional<LoopHandle> capture_loop(MethodName caller);

// `capture_loop` plus a copy of the current context (contextvars). Null with
// a Python error set on failure. Needs the lock.
LoopContextPtr capture_loop_context(MethodName caller);

// Makes `capture_loop` on this thread return the given dispatch's loop for
// the scope's lifetime. Scopes nest; each restores the previous one.
class DispatchScope {
 public:
  explicit DispatchScope(LoopContextPtr context);
  ~DispatchScope();
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  LoopContextPtr previous_;
};

// Observability for tests.
struct BridgeStats {
  std::uint64_t wakeups;   // eventfd writes and call_soon_threadsafe requests
  std::uint64_t drains;    // batches delivered
  std::uint64_t channels;  // loops with a channel
};
BridgeStats bridge_stats();

}  // namespace fenwix::py
