// The process-wide background runtime.
//
// A few network threads, each running an io_context of its own, carry every
// connection, timer and background task of the library: a connection stays
// on the thread it started on. They are created on first use and
// deliberately never destroyed: at process exit they may still be running,
// and no destructor may race with them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace fenwix {

namespace asio = boost::asio;

// The first network thread's io_context, for work that belongs to no
// connection; the threads are started on the first call.
asio::io_context& runtime();
inline asio::io_context::executor_type runtime_executor() { return runtime().get_executor(); }

// The io_context a new connection runs on: the network threads take new
// connections in turn. Each context is run by its one thread only, so the
// handlers of a connection never run at once and need no strand.
asio::io_context& runtime_for_connection();

// A separate pool for work that may block (application handlers written as
// plain functions), so that a slow handler never stalls network I/O.
asio::thread_pool& blocking_pool();

// Blocks every signal in the calling thread, for threads of the library's
// own: process signals (SIGINT above all) belong to the application's main
// thread, and a thread inherits the mask of the thread that creates it.
void block_all_signals();

}  // namespace fenwix
