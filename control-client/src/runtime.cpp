#include "fenwix/client/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace fenwix {
namespace {

constexpr unsigned kBlockingThreads = 16;
constexpr unsigned kMaxNetworkThreads = 4;

// One network thread per core but one (the application's own thread runs
// the event loop), at least one, at most four.
unsigned network_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxNetworkThreads);
}

// Each network thread runs an io_context of its own, with nothing shared
// between them: a connection's reads, writes and timers stay on one thread,
// and finishing one of them never wakes another thread to carry on. Leaked
// on purpose: see the header. The work guard lives in the same allocation
// as its context, so that leak checkers, which see the context still
// referenced, do not report it.
struct Runtimes {
  struct One {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  std::vector<One*> contexts;
  std::atomic<std::size_t> next{0};
};

Runtimes& runtimes() {
  static Runtimes* const instance = [] {
    auto* made = new Runtimes;
    const unsigned count = network_threads();
    for (unsigned i = 0; i < count; ++i) {
      auto* one = new Runtimes::One;
      made->contexts.push_back(one);
      std::thread([io = &one->io] {
        block_all_signals();
        io->run();
      }).detach();
    }
    return made;
  }();
  return *instance;
}

}  // namespace

void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

asio::io_context& runtime() { return runtimes().contexts.front()->io; }

asio::io_context& runtime_for_connection() {
  Runtimes& all = runtimes();
  const std::size_t n = all.next.fetch_add(1, std::memory_order_relaxed);
  return all.contexts[n % all.contexts.size()]->io;
}

asio::thread_pool& blocking_pool() {
  // The pool's threads inherit the mask of the thread that first asks for
  // the pool, which may be the application's main thread: block every
  // signal while they are made, then give that thread its mask back.
  static asio::thread_pool* const pool = [] {
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    block_all_signals();
    auto* made = new asio::thread_pool(kBlockingThreads);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return made;
  }();
  return *pool;
}

}  // namespace fenwix
