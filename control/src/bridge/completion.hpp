// Futures on the application's event loop, resolved from any thread.
//
// A method that starts background work creates a future with
// `Pending::create` and returns it; the background work keeps the
// `Completion` and resolves it, from whatever thread it finishes on, with a
// `Converter`: a C++ callable that builds the Python outcome later, on the
// loop's thread, with the interpreter lock held. Network threads therefore
// never wait for the lock to deliver a result. Cancelling the future can run
// a `CancelHook`, which reaches back into the background work.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "bridge/loops.hpp"
#include "capi/ref.hpp"

namespace fenwix::py {

// One item on a loop's queue (bridge/channel.hpp).
struct Delivery;
struct DeliveryDeleter {
  void operator()(Delivery* delivery) const noexcept;
};
using DeliveryPtr = std::unique_ptr<Delivery, DeliveryDeleter>;

// Builds the Python outcome of a completed operation on the loop's thread
// with the lock held: a new reference to the result, or null with a Python
// error set, which becomes the future's exception. Move-only; it may be
// destroyed on any thread without having run (its captures must allow that:
// C++ values and AnyThreadRef only).
using Converter = std::move_only_function<PyObject*()>;
// Work to run on the loop's thread with the lock held. A Python error it
// leaves set is reported as unraisable.
using LoopTask = std::move_only_function<void()>;
// Runs when a future is cancelled, on the loop's thread, with the lock
// released; it must be quick and must not call into Python.
using CancelHook = std::move_only_function<void()>;

// The right to resolve one future exactly once, from any thread, without
// the lock. Move-only. Destroying it unresolved cancels the future (on the
// loop's thread), so an awaitable whose background work vanished never
// hangs. It carries its queue item, allocated with the future, so that
// resolving it never allocates and cannot fail.
class Completion {
 public:
  Completion() noexcept = default;
  // `slot` holds the future.
  Completion(ChannelPtr channel, DeliveryPtr slot) noexcept
      : channel_(std::move(channel)), slot_(std::move(slot)) {}
  Completion(Completion&& other) noexcept = default;
  Completion& operator=(Completion&& other) noexcept;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { abandon(); }

  // Queues the outcome; `convert` runs later on the loop's thread, unless
  // the future is done by then (it is then destroyed unrun). Any thread.
  void resolve(Converter convert) &&;

  // Gives up the right to resolve without cancelling the future, for a
  // future that nobody but its maker has seen: nothing is queued and the
  // loop is not woken. Any thread.
  void forget() && noexcept;

  // Still holds a future to resolve.
  explicit operator bool() const noexcept { return static_cast<bool>(channel_); }

 private:
  void abandon() noexcept;
  ChannelPtr channel_;
  DeliveryPtr slot_;
};

// A future created with `loop.create_future()` and the completion that
// resolves it.
struct Pending {
  Ref future;
  Completion completion;

  // On the loop `capture_loop(caller)` finds. With `on_cancel`, the hook
  // runs if the future is cancelled (a done-callback is attached only then:
  // most operations need none). nullopt with a Python error set on failure.
  // Needs the lock.
  static std::optional<Pending> create(MethodName caller, CancelHook on_cancel = {});
  static std::optional<Pending> create(const LoopHandle& loop, CancelHook on_cancel = {});
};

// Attaches a cancellation hook to a future made by `Pending::create`, for
// operations that learn only after starting whether they need one. The hook
// runs as the one given to `create` does. False with a Python error set on
// failure. Needs the lock.
bool add_cancel_hook(PyObject* future, CancelHook on_cancel);

// Runs `task` on the channel's loop thread with the lock held, after the
// outcomes queued before it. Any thread, no lock needed. Dropped (destroyed
// unrun) if the loop is closed or gone, or if no memory is left for its
// queue item.
void run_on_loop(const ChannelPtr& channel, LoopTask task);

}  // namespace fenwix::py
