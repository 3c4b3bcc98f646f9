#include "capi/interpreter.hpp"

#include <condition_variable>
#include <mutex>

namespace fenwix::py {

std::atomic<bool> INTERPRETER_GOING_AWAY{false};

bool mark_interpreter_going_away() noexcept {
  return !INTERPRETER_GOING_AWAY.exchange(true, std::memory_order_seq_cst);
}

namespace {

// Leaked on purpose: background threads may leave after static
// destructors have run.
struct Inside {
  std::mutex mutex;
  std::condition_variable left;
  unsigned threads = 0;
};

Inside& inside() {
  static Inside* const instance = new Inside;
  return *instance;
}

thread_local unsigned t_depth = 0;

}  // namespace

InsidePython::InsidePython() noexcept : outermost_(t_depth++ == 0) {
  if (!outermost_) return;
  std::lock_guard lock(inside().mutex);
  ++inside().threads;
}

InsidePython::~InsidePython() {
  --t_depth;
  if (!outermost_) return;
  Inside& all = inside();
  {
    std::lock_guard lock(all.mutex);
    --all.threads;
  }
  all.left.notify_all();
}

bool InsidePython::wait_for_others_to_leave(std::chrono::milliseconds bound) {
  // The calling thread may itself be inside (a hook run from a handler).
  const unsigned mine = t_depth > 0 ? 1 : 0;
  Inside& all = inside();
  std::unique_lock lock(all.mutex);
  return all.left.wait_for(lock, bound, [&] { return all.threads <= mine; });
}

}  // namespace fenwix::py
