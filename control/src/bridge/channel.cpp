/*
 * Implements the per-loop channel. Producers append Delivery items under a mutex and wake the loop
 * only when the queue goes from empty to non-empty. The loop's thread takes the whole queue at
 * once and delivers each item with the interpreter lock held. Closing sets closed_ and swaps the
 * queue out, and later posts are dropped. Items are destroyed outside the mutex because their
 * destructors may run Python.
 */
#include "bridge/channel.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "capi/objects.hpp"

namespace fenwix::py {

void DeliveryDeleter::operator()(Delivery* delivery) const noexcept { delete delivery; }

BridgeCounters& bridge_counters() noexcept {
  // The counters are never freed, so no destructor runs for them at exit.
  static BridgeCounters* counters = new BridgeCounters;
  return *counters;
}

LoopChannel::~LoopChannel() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void LoopChannel::post(DeliveryPtr delivery) noexcept {
  bool wake_needed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) {
      // Dropped below, outside the lock: its destructors may run Python.
    } else {
      // Only a post into an empty queue wakes the loop; for example, three posts before the next
      // drain write one wake-up, and that drain takes all three.
      wake_needed = queue_.empty();
      queue_.push(std::move(delivery));
    }
  }
  if (wake_needed) wake();
}

void LoopChannel::close_delivery() noexcept {
  // Destroyed outside the lock: destructors may run Python.
  DeliveryQueue dropped = [&] {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    return DeliveryQueue(std::move(queue_));
  }();
}

void deliver(Delivery& delivery) {
  if (!delivery.future) {
    if (delivery.task) {
      try {
        delivery.task();
      } catch (...) {
      }
      if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    }
    return;
  }
  PyObject* future = delivery.future.get();
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names().done));
  // A failure from done() or from its truth test counts as -1 and is reported, leaving the future
  // untouched.
  const int is_done = done ? PyObject_IsTrue(done.get()) : -1;
  if (is_done < 0) {
    PyErr_WriteUnraisable(future);
    return;
  }
  if (is_done) return;  // cancelled meanwhile: nobody wants it
  // An empty converter marks an abandoned completion, whose future is cancelled rather than left
  // pending.
  if (!delivery.convert) {
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, names().cancel));
    if (!cancelled) PyErr_WriteUnraisable(future);
    return;
  }
  Ref outcome;
  try {
    outcome = Ref::steal(delivery.convert());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "a result conversion failed");
  }
  Ref accepted;
  if (outcome) {
    accepted = Ref::steal(PyObject_CallMethodOneArg(future, names().set_result, outcome.get()));
  } else {
    // If a converter returned null without setting an error, one is supplied here, so
    // set_exception always receives an exception.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a result conversion failed without an exception");
    }
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    accepted = Ref::steal(PyObject_CallMethodOneArg(future, names().set_exception, exception.get()));
  }
  if (!accepted) PyErr_WriteUnraisable(future);
}

void LoopChannel::drain() {
  bridge_counters().drains.fetch_add(1, std::memory_order_relaxed);
  release_deferred_refs();
  if (event_fd_ >= 0) {
    // Reset the counter before taking the queue: a producer that finds the
    // queue empty after our swap writes again and wakes the next round.
    std::uint64_t count = 0;
    while (::read(event_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  DeliveryQueue batch = [&] {
    std::lock_guard lock(mutex_);
    return DeliveryQueue(std::move(queue_));
  }();
  while (DeliveryPtr delivery = batch.pop()) deliver(*delivery);
}

}  // namespace fenwix::py
