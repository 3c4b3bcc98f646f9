// Waking a loop when its channel's queue goes from empty to non-empty:
// through an eventfd registered once per loop with `loop.add_reader` (no
// interpreter lock needed to wake it), or, for a loop without `add_reader`,
// through `loop.call_soon_threadsafe` from a helper thread.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "bridge/callables.hpp"
#include "bridge/channel.hpp"
#include "capi/interpreter.hpp"
#include "capi/objects.hpp"

#include "fenwix/client/runtime.hpp"

namespace fenwix::py {

namespace {

// Loops without add_reader are woken with call_soon_threadsafe, which needs
// the interpreter lock. Network threads must not wait for it, so they hand
// the request to this one helper thread, started on first use and never
// stopped.
struct WakeHelper {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChannelPtr> requests;
  bool started = false;
};

WakeHelper& wake_helper() {
  static WakeHelper* instance = new WakeHelper;
  return *instance;
}

void wake_helper_main() {
  fenwix::block_all_signals();
  WakeHelper& helper = wake_helper();
  for (;;) {
    ChannelPtr channel;
    {
      std::unique_lock lock(helper.mutex);
      helper.ready.wait(lock, [&] { return !helper.requests.empty(); });
      channel = std::move(helper.requests.front());
      helper.requests.pop_front();
    }
    // Once the interpreter is going away the request is dropped: nothing
    // will run that loop again anyway.
    for (;;) {
      bool scheduled = true;
      attach_if_running([&] { scheduled = channel->schedule_drain(); });
      if (scheduled) break;
      // Asked again after a pause, behind the other loops' requests (or
      // at once if there is no memory to queue it).
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      try {
        std::lock_guard lock(helper.mutex);
        helper.requests.push_back(std::move(channel));
        break;
      } catch (const std::bad_alloc&) {
      }
    }
    channel.reset();
  }
}

}  // namespace

void request_wake_from_helper(ChannelPtr channel) {
  WakeHelper& helper = wake_helper();
  {
    std::lock_guard lock(helper.mutex);
    helper.requests.push_back(std::move(channel));
    if (!helper.started) {
      try {
        std::thread(wake_helper_main).detach();
        helper.started = true;
      } catch (...) {
        // No thread to be had: the request waits for the next attempt.
      }
    }
  }
  helper.ready.notify_one();
}

bool LoopChannel::attach(PyObject* loop) {
  Ref on_gone = loop_gone_callable(shared_from_this());
  if (!on_gone) return false;
  PyObject* weakref = PyWeakref_NewRef(loop, on_gone.get());
  if (weakref != nullptr) {
    loop_weakref_ = AnyThreadRef(Ref::steal(weakref));
  } else {
    // A loop type without weak references: keep it for good rather than
    // risk mistaking a later loop at the same address for it.
    PyErr_Clear();
    strong_loop_ = AnyThreadRef(Ref::borrow(loop));
  }

  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    // The registration's end means that the loop closed, but only once it
    // exists: a refused add_reader must not close the channel.
    Ref reader = drain_callable(shared_from_this());
    if (!reader) {
      ::close(fd);
      return false;
    }
    Ref fd_object = Ref::steal(PyLong_FromLong(fd));
    if (!fd_object) {
      ::close(fd);
      return false;
    }
    Ref added = Ref::steal(
        PyObject_CallMethodObjArgs(loop, names().add_reader, fd_object.get(), reader.get(), nullptr));
    if (added) {
      event_fd_ = fd;
      closes_channel_on_release(reader.get());
      return true;
    }
    // No add_reader on this loop (NotImplementedError, or none at all).
    PyErr_Clear();
    ::close(fd);
  }
  Ref drain = drain_callable(shared_from_this());
  if (!drain) return false;
  drain_callable_ = AnyThreadRef(std::move(drain));
  return true;
}

void LoopChannel::wake() noexcept {
  bridge_counters().wakeups.fetch_add(1, std::memory_order_relaxed);
  if (event_fd_ >= 0) {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated: the loop is woken anyway.
    while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return;
  }
  if (holds_interpreter() && schedule_drain()) return;
  try {
    request_wake_from_helper(shared_from_this());
  } catch (...) {
  }
}

bool LoopChannel::schedule_drain() {
  // An exception already being raised on this thread is not ours to lose.
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  struct Restore {
    Ref& raised;
    ~Restore() {
      if (raised) PyErr_SetRaisedException(raised.release());
    }
  } restore{raised};
  Ref loop;
  if (strong_loop_) {
    loop = strong_loop_.clone();
  } else if (loop_weakref_) {
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(loop_weakref_.get(), &target) < 0) PyErr_Clear();
    loop = Ref::steal(target);
  }
  if (!loop || !drain_callable_) {
    close_delivery();
    return true;
  }
  Ref scheduled = Ref::steal(
      PyObject_CallMethodOneArg(loop.get(), names().call_soon_threadsafe, drain_callable_.get()));
  if (scheduled) return true;
  Ref failure = Ref::steal(PyErr_GetRaisedException());
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names().is_closed));
  const int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
  PyErr_Clear();
  if (is_closed > 0) {
    // A closed loop refuses with RuntimeError; its outcomes are dropped.
    close_delivery();
    return true;
  }
  // Anything else (no memory, a Ctrl-C raised inside the call) passes: the
  // request is made again, or the queue would wait for a wake-up that never
  // comes. A swallowed Ctrl-C is handed back to the interpreter.
  if (PyErr_GivenExceptionMatches(failure.get(), PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  return false;
}

}  // namespace fenwix::py
