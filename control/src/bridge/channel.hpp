// The machinery under the bridge, private to it: the per-loop delivery
// channel and its queue of outcomes and tasks.
//
// A `LoopChannel` exists once per event loop. Any thread may post to it
// without the interpreter lock; posting to an empty queue wakes the loop
// (wakeup.cpp), whose thread then drains the queue with the lock held,
// converting each outcome and resolving its future (channel.cpp). A channel
// closes for good when its loop closes or goes away; what is queued then is
// dropped, and later posts are dropped at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "bridge/completion.hpp"
#include "bridge/loops.hpp"
#include "capi/ref.hpp"

namespace fenwix::py {

// One queued item: an outcome for a future (`convert` empty: cancel it), or
// a task (`future` empty). Items are linked into their queue directly, so
// queueing one never allocates.
struct Delivery {
  AnyThreadRef future;
  Converter convert;
  LoopTask task;
  Delivery* next = nullptr;
};

inline DeliveryPtr new_delivery() noexcept { return DeliveryPtr(new (std::nothrow) Delivery); }

// A first-in first-out list of items. Not thread-safe; destroys what it
// still holds.
class DeliveryQueue {
 public:
  DeliveryQueue() noexcept = default;
  DeliveryQueue(DeliveryQueue&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  DeliveryQueue& operator=(DeliveryQueue&&) = delete;
  ~DeliveryQueue() {
    while (pop()) {
    }
  }

  bool empty() const noexcept { return head_ == nullptr; }

  void push(DeliveryPtr delivery) noexcept {
    Delivery* item = delivery.release();
    item->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = item;
    tail_ = item;
  }

  DeliveryPtr pop() noexcept {
    Delivery* item = head_;
    if (item == nullptr) return nullptr;
    head_ = std::exchange(item->next, nullptr);
    if (head_ == nullptr) tail_ = nullptr;
    return DeliveryPtr(item);
  }

 private:
  Delivery* head_ = nullptr;
  Delivery* tail_ = nullptr;
};

class LoopChannel : public std::enable_shared_from_this<LoopChannel> {
 public:
  explicit LoopChannel(const void* loop_identity) : loop_identity_(loop_identity) {}
  ~LoopChannel();
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

  // Sets up the wake-up on the loop (wakeup.cpp); on the loop's thread, with
  // the lock.
  bool attach(PyObject* loop);

  // Any thread, no lock needed.
  void post(DeliveryPtr delivery) noexcept;

  // The loop's thread, with the lock.
  void drain();

  // No more deliveries; what is queued is dropped. Any thread.
  void close_delivery() noexcept;

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  const void* loop_identity() const noexcept { return loop_identity_; }

  // Fallback wake-up: asks the loop to drain soon. With the lock. False
  // when the request failed for a passing reason and must be made again.
  bool schedule_drain();

  // The weak reference to the loop, given up when the loop dies.
  Ref take_loop_weakref() { return loop_weakref_.take(); }

 private:
  void wake() noexcept;

  const void* const loop_identity_;
  std::mutex mutex_;
  DeliveryQueue queue_;
  std::atomic<bool> closed_{false};
  int event_fd_ = -1;
  AnyThreadRef loop_weakref_;    // a weakref to the loop, whose callback forgets the loop
  AnyThreadRef strong_loop_;     // only for a loop that takes no weak references
  AnyThreadRef drain_callable_;  // only without an eventfd, for call_soon_threadsafe
};

// Delivers one item on its loop's thread, with the lock: runs a task, or
// converts an outcome and sets it on its future (unless the future is done
// already), or cancels the future of an abandoned completion.
void deliver(Delivery& delivery);

// Asks the loop of `channel` to drain from the wake-up helper thread, for a
// loop without add_reader (wakeup.cpp). Any thread.
void request_wake_from_helper(ChannelPtr channel);

// Takes `channel` out of the registry and closes it: its loop is gone
// (loops.cpp). With the lock.
void forget_loop(const ChannelPtr& channel);

// The counts bridge_stats() reports.
struct BridgeCounters {
  std::atomic<std::uint64_t> wakeups{0};
  std::atomic<std::uint64_t> drains{0};
};
BridgeCounters& bridge_counters() noexcept;

}  // namespace fenwix::py
