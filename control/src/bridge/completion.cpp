/*
 * Gives a future a single resolver: a Completion holds the loop's channel and a queue item
 * allocated with the future, and resolving, abandoning or forgetting it empties both, so later
 * calls and the destructor do nothing. Resolving posts the item with a converter, abandoning posts
 * it without one, and forgetting posts nothing.
 */
#include "bridge/completion.hpp"

#include <utility>

#include "bridge/callables.hpp"
#include "bridge/channel.hpp"
#include "capi/objects.hpp"

namespace fenwix::py {

// The future held so far is cancelled before another takes its place; self-assignment changes
// nothing.
Completion& Completion::operator=(Completion&& other) noexcept {
  if (this != &other) {
    abandon();
    channel_ = std::move(other.channel_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Completion::resolve(Converter convert) && {
  if (!channel_) return;
  // Moving the channel out first leaves the completion empty, so a second resolve or the
  // destructor posts nothing.
  ChannelPtr channel = std::move(channel_);
  slot_->convert = std::move(convert);
  channel->post(std::move(slot_));
}

void Completion::forget() && noexcept {
  channel_.reset();
  slot_.reset();
}

void Completion::abandon() noexcept {
  if (!channel_) return;
  ChannelPtr channel = std::move(channel_);
  channel->post(std::move(slot_));  // no converter: the future is cancelled
}

bool add_cancel_hook(PyObject* future, CancelHook on_cancel) {
  Ref callback = cancel_hook_callable(std::move(on_cancel));
  if (!callback) return false;
  Ref added =
      Ref::steal(PyObject_CallMethodOneArg(future, names().add_done_callback, callback.get()));
  return static_cast<bool>(added);
}

std::optional<Pending> Pending::create(MethodName caller, CancelHook on_cancel) {
  std::optional<LoopHandle> loop = capture_loop(caller);
  if (!loop) return std::nullopt;
  return create(*loop, std::move(on_cancel));
}

std::optional<Pending> Pending::create(const LoopHandle& loop, CancelHook on_cancel) {
  release_deferred_refs();
  // The queue item is allocated here, together with the future, so that resolving later needs no
  // allocation.
  DeliveryPtr slot = new_delivery();
  if (!slot) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.loop.get(), names().create_future));
  if (!future) return std::nullopt;
  if (on_cancel && !add_cancel_hook(future.get(), std::move(on_cancel))) return std::nullopt;
  slot->future = AnyThreadRef(future.clone());
  return Pending{std::move(future), Completion(loop.channel, std::move(slot))};
}

void run_on_loop(const ChannelPtr& channel, LoopTask task) {
  if (!channel) return;
  DeliveryPtr delivery = new_delivery();
  if (!delivery) return;
  delivery->task = std::move(task);
  channel->post(std::move(delivery));
}

}  // namespace fenwix::py
