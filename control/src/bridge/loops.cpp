#include "bridge/loops.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "bridge/channel.hpp"
#include "capi/objects.hpp"

namespace fenwix::py {

namespace {

// Heap-allocated and never destroyed, like everything background threads
// may still touch while the process exits.
struct ChannelRegistry {
  std::mutex mutex;
  std::unordered_map<const void*, ChannelPtr> by_loop;
};

ChannelRegistry& registry() {
  static ChannelRegistry* instance = new ChannelRegistry;
  return *instance;
}

// The channel of `loop`, creating it (and registering the wake-up) on first
// use. On the loop's thread, with the lock.
ChannelPtr channel_for(PyObject* loop) {
  thread_local const void* cached_loop = nullptr;
  thread_local std::weak_ptr<LoopChannel> cached_channel;
  if (cached_loop == loop) {
    ChannelPtr channel = cached_channel.lock();
    if (channel && !channel->closed()) return channel;
  }
  ChannelRegistry& reg = registry();
  ChannelPtr channel;
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.by_loop.find(loop);
    if (it != reg.by_loop.end() && !it->second->closed()) channel = it->second;
  }
  if (!channel) {
    channel = std::make_shared<LoopChannel>(loop);
    if (!channel->attach(loop)) return nullptr;
    // A replaced (closed) channel is released after unlocking: releasing it
    // may run Python code, which may come back here.
    ChannelPtr replaced;
    std::lock_guard lock(reg.mutex);
    ChannelPtr& slot = reg.by_loop[loop];
    replaced = std::exchange(slot, channel);
  }
  cached_loop = loop;
  cached_channel = channel;
  return channel;
}

thread_local LoopContextPtr t_dispatch;

// asyncio's "no running event loop", with what to do about it.
void explain_missing_loop(MethodName caller) {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
  Ref original = Ref::steal(PyErr_GetRaisedException());
  PyErr_Format(PyExc_RuntimeError,
               "no running event loop: %.*s.%.*s() must be called from a coroutine running "
               "in an asyncio event loop, for example inside `async def main()` run with "
               "asyncio.run(main())",
               static_cast<int>(caller.type.size()), caller.type.data(),
               static_cast<int>(caller.method.size()), caller.method.data());
  Ref explained = Ref::steal(PyErr_GetRaisedException());
  PyException_SetCause(explained.get(), nullptr);
  PyException_SetContext(explained.get(), original.release());
  PyErr_SetRaisedException(explained.release());
}

}  // namespace

void forget_loop(const ChannelPtr& channel) {
  ChannelPtr removed;
  {
    ChannelRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.by_loop.find(channel->loop_identity());
    if (it != reg.by_loop.end() && it->second == channel) {
      removed = std::move(it->second);
      reg.by_loop.erase(it);
    }
  }
  channel->close_delivery();
  // This runs inside the weak reference's own callback; it is released
  // later rather than from under its caller.
  defer_release(channel->take_loop_weakref());
}

std::optional<LoopHandle> capture_loop(MethodName caller) {
  if (t_dispatch) return t_dispatch->handle();
  PyObject* get_running_loop = asyncio_get_running_loop();
  if (get_running_loop == nullptr) return std::nullopt;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) {
    explain_missing_loop(caller);
    return std::nullopt;
  }
  ChannelPtr channel = channel_for(loop.get());
  if (!channel) return std::nullopt;
  return LoopHandle{std::move(loop), std::move(channel)};
}

LoopContextPtr capture_loop_context(MethodName caller) {
  std::optional<LoopHandle> handle = capture_loop(caller);
  if (!handle) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  try {
    return std::make_shared<const LoopContext>(LoopContext{
        AnyThreadRef(std::move(handle->loop)), AnyThreadRef(std::move(context)),
        std::move(handle->channel)});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

DispatchScope::DispatchScope(LoopContextPtr context) : previous_(std::move(t_dispatch)) {
  t_dispatch = std::move(context);
}

DispatchScope::~DispatchScope() { t_dispatch = std::move(previous_); }

BridgeStats bridge_stats() {
  std::uint64_t channels = 0;
  {
    ChannelRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    channels = reg.by_loop.size();
  }
  return BridgeStats{bridge_counters().wakeups.load(std::memory_order_relaxed),
                     bridge_counters().drains.load(std::memory_order_relaxed), channels};
}

}  // namespace fenwix::py
