// ControlServer: the connection shape in which the switch dials the
// application, one connection per call.
//
// The Python object holds one shared ServerInner; every task it starts
// holds another. The listener is bound on demand, by bind() or serve(),
// under a lock so that concurrent callers share one listener; once bound it
// stays for as long as the state lives.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "bridge/bridge.hpp"
#include "capi/methods.hpp"
#include "api/classes.hpp"
#include "convert/errors.hpp"
#include "api/handlers.hpp"
#include "capi/interpreter.hpp"
#include "dispatch/tasks.hpp"
#include "dispatch/unless_closed.hpp"

#include "fenwix/client/quote.hpp"
#include "fenwix/client/runtime.hpp"

namespace fenwix::py {

namespace {

namespace asio = boost::asio;
using fenwix::Result;
using fenwix::SipServer;

// The default of 10000 appears both here, as text, and in server_new's local initial value. The
// two must agree.
constexpr Signature<4> kNew{
    "ControlServer",
    {required("app"), required("token"), optional("bind"), optional("reply_timeout_ms", "10000")}};
constexpr Signature<1> kOnCall{"on_call", {required("handler")}};

// Shared between the Python object and every serve task, so tasks can keep using the config, the
// listener and the flag after the object is freed.
struct ServerInner {
  explicit ServerInner(fenwix::ServerConfig c) : config(std::move(c)) {}

  const fenwix::ServerConfig config;
  // serve_as clears this flag and close_server sets it. Every bridge built by serve holds the same
  // flag, which is how close stops dispatches into Python.
  const ClosedFlag closed = make_closed_flag();
  // The library server: filled by the first successful bind, under
  // `slot_mutex`, and never changed afterwards. Binding is a few system
  // calls, so a plain mutex held across it is enough to make concurrent
  // callers share one listener.
  std::mutex slot_mutex;
  // Holds the first successfully bound server, written only under slot_mutex and never replaced
  // after that.
  std::optional<SipServer> server;
  // Published with a release store after `server` is filled. Paired with the acquire load in
  // ensure_server, it lets later callers skip the mutex.
  std::atomic<const SipServer*> bound{nullptr};  // `&*server` once filled
  HandlerSlot handler;
  // A separate mutex guards local_addr, so the Python-side getter never waits behind a bind that
  // holds slot_mutex.
  mutable std::mutex addr_mutex;
  std::optional<std::string> local_addr;
};
using InnerPtr = std::shared_ptr<ServerInner>;

struct ServerObject {
  PyObject_HEAD
  InnerPtr inner;
};

const InnerPtr& inner_of(PyObject* self) { return reinterpret_cast<ServerObject*>(self)->inner; }

// ---------------------------------------------------------------------------
// Bind on demand

// The library server, binding the listener if there is none yet. A failure
// stores nothing, so the next caller tries again. Runs on a runtime thread.
Result<SipServer> ensure_server(ServerInner& inner) {
  // This is the fast path: once `bound` is published, the server is read without locking.
  if (const SipServer* server = inner.bound.load(std::memory_order_acquire)) return *server;
  std::lock_guard lock(inner.slot_mutex);
  // Checked again under the lock: a caller that lost the race to bind finds the winner's server
  // here and does not bind a second listener.
  if (inner.server) return *inner.server;
  // A failed bind returns before anything is stored, so the next call tries again.
  Result<SipServer> server = SipServer::bind(inner.config);
  if (!server) return server;
  Result<fenwix::SocketAddress> address = server->local_addr();
  // A server whose address cannot be read is dropped, closing its listener.
  if (!address) return fenwix::fail(std::move(address.error()));
  {
    std::lock_guard addr_lock(inner.addr_mutex);
    // The address is stored before `bound` is published. Anyone who sees the server therefore also
    // sees its address.
    inner.local_addr = address->to_string();
  }
  inner.server.emplace(*server);
  // The release store comes last, so a reader that takes the fast path sees a fully constructed
  // optional.
  inner.bound.store(&*inner.server, std::memory_order_release);
  return server;
}

// Returns a copy taken under the lock. The result is nullopt until the first successful bind.
std::optional<std::string> read_local_addr(const ServerInner& inner) {
  std::lock_guard lock(inner.addr_mutex);
  return inner.local_addr;
}

// The body of serve(): bind if need be, install the bridge, accept.
asio::awaitable<Result<void>> serve_body(InnerPtr inner, HandlerBridges bridges) {
  // Binding happens on the runtime here, so serve() works without an earlier bind(). The bridges
  // are installed on the facade before accepting starts, so calls accepted by this serve go to
  // this snapshot's handler.
  Result<SipServer> server = ensure_server(*inner);
  if (!server) co_return fenwix::fail(std::move(server.error()));
  bridges.install_on(server->facade());
  co_return co_await server->run();
}

// ---------------------------------------------------------------------------
// The type

PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::string app;
  std::string token;
  std::optional<std::string> bind;
  std::uint64_t reply_timeout_ms = 10000;
  // reply_timeout_ms keeps 10000 if the argument is omitted.
  if (!parse_new_args(kNew, args, kwargs, app, token, bind, reply_timeout_ms)) {
    return nullptr;
  }
  fenwix::ServerConfig config;
  config.app = std::move(app);
  config.token = std::move(token);
  config.reply_timeout = fenwix::duration_from_ms(reply_timeout_ms);
  if (bind) {
    auto address = fenwix::SocketAddress::parse(*bind);
    // An unparsable address raises ValueError quoting the text and the parser's reason. If
    // building the message string fails, that error is left set instead.
    if (!address) {
      const std::string message =
          "invalid bind address " + fenwix::quote(*bind) + ": " + address.error();
      Ref text = str_from_utf8(message);
      if (text) PyErr_SetObject(PyExc_ValueError, text.get());
      return nullptr;
    }
    config.bind = std::move(*address);
  }

  InnerPtr inner;
  // make_shared can throw, and a C++ exception must not cross into the interpreter, so bad_alloc
  // becomes MemoryError.
  try {
    inner = std::make_shared<ServerInner>(std::move(config));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns raw zeroed memory, so the shared_ptr is constructed in place. server_dealloc
  // destroys it explicitly.
  new (&reinterpret_cast<ServerObject*>(self)->inner) InnerPtr(std::move(inner));
  return self;
}

int server_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // The held handler is visited through the shared inner, since a decorated handler can refer back
  // to this server and form a cycle.
  if (const InnerPtr& inner = inner_of(self)) return inner->handler.traverse(visit, arg);
  return 0;
}

int server_clear(PyObject* self) {
  // Dropping the handler breaks such a cycle. The inner state stays alive for any running tasks.
  if (const InnerPtr& inner = inner_of(self)) inner->handler.clear();
  return 0;
}

void server_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before its members are torn down, so the collector never visits a
  // half-destroyed object. The final Py_DECREF releases the reference that each instance of a heap
  // type holds on its type.
  PyObject_GC_UnTrack(self);
  reinterpret_cast<ServerObject*>(self)->inner.~InnerPtr();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* server_on_call(PyObject* self, PyObject* handler) {
  // Returning the handler lets on_call be used as a decorator. Running serves keep the bridges
  // they already built, so the new handler applies from the next serve().
  inner_of(self)->handler.set(handler);
  return Py_NewRef(handler);
}

PyObject* server_bind(PyObject* self, PyObject*) {
  std::optional<Pending> pending = Pending::create({"ControlServer", "bind"});
  if (!pending) return nullptr;
  // The bind runs on the runtime, not the calling thread, and resolves to the address string. If
  // the address is somehow unset, it resolves to None.
  asio::post(fenwix::runtime(), [inner = inner_of(self),
                                 done = std::move(pending->completion)]() mutable {
    Result<SipServer> server = ensure_server(*inner);
    if (!server) return std::move(done).resolve(error_outcome(std::move(server.error())));
    std::move(done).resolve([address = read_local_addr(*inner)]() -> PyObject* {
      return address ? str_from_utf8(*address).release() : Py_NewRef(Py_None);
    });
  });
  return pending->future.release();
}

PyObject* server_local_addr(PyObject* self, void*) {
  std::optional<std::string> address = read_local_addr(*inner_of(self));
  if (!address) Py_RETURN_NONE;
  return str_from_utf8(*address).release();
}

PyObject* serve_as(PyObject* self, MethodName method) {
  const InnerPtr& inner = inner_of(self);
  LoopContextPtr loop = capture_loop_context(method);
  if (!loop) return nullptr;
  Ref handler = inner->handler.clone();
  std::optional<HandlerBridges> bridges =
      make_handler_bridges(handler.get(), nullptr, loop, inner->closed);
  if (!bridges) return nullptr;
  // The flag is cleared only after the loop is captured and the bridges are built, so a failed
  // serve leaves an earlier close() in force. A successful serve reopens a closed server.
  inner->closed->store(false, std::memory_order_seq_cst);
  // The body runs as a cancellable task on the captured loop. Cancelling it stops accepting, but
  // calls already accepted keep running.
  return start_cancellable(loop->handle(), serve_body(inner, std::move(*bridges)));
}

PyObject* server_serve(PyObject* self, PyObject*) { return serve_as(self, {"ControlServer", "serve"}); }
PyObject* server_run(PyObject* self, PyObject*) { return serve_as(self, {"ControlServer", "run"}); }

void close_server(ServerInner& inner) {
  // The flag is set before the handler is cleared, and the listener stays bound.
  inner.closed->store(true, std::memory_order_seq_cst);
  inner.handler.clear();
}

PyObject* server_close(PyObject* self, PyObject*) {
  close_server(*inner_of(self));
  Py_RETURN_NONE;
}

PyObject* server_aenter(PyObject* self, PyObject*) {
  // Resolves to the server itself without binding. The reference is held as an AnyThreadRef until
  // the future takes it.
  return resolved_future({"ControlServer", "__aenter__"}, [object = AnyThreadRef(Ref::borrow(self))]() mutable -> PyObject* {
    return object.take().release();
  });
}

PyObject* server_aexit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
  if (!accept_any_positional("__aexit__", kwnames)) return nullptr;
  close_server(*inner_of(self));
  // Resolves to False so an exception raised in the async-with block propagates.
  return resolved_future({"ControlServer", "__aexit__"},
                         []() -> PyObject* { return Py_NewRef(Py_False); });
}

// This text is shared by serve's docstring and, after the alias line, by run's.
constexpr std::string_view kServeBody =
    "Bind if needed, register the handler bridge, then run the accept loop\n"
    "forever, accepting each per-call dial the switch makes. Runs until the\n"
    "awaitable is cancelled or the listener fails (then it raises ControlError);\n"
    "calls already accepted keep running when it stops.";

// Every method of the class, in the order the class declares them.
PyMethodDef* method_table() {
  // Built once, on the first call, and kept for the process so the pointer in the method table
  // stays valid.
  static const std::string kRunDoc = "An alias for ``serve``.\n\n" + std::string(kServeBody);
  static const Method kMethods[] = {
      method(kOnCall, server_on_call,
           "Register the handler for the calls the switch dials in with, and return it,\n"
           "so that this works as a decorator. It reuses the same Call handle and\n"
           "dispatch as ``ControlClient.on_call``: a coroutine function runs as a task on\n"
           "the event loop that was running when ``serve()`` was called, a plain function\n"
           "on a worker thread. A new handler replaces the previous one and takes effect\n"
           "at the next ``serve()``."),
      method("bind", server_bind,
           "Bind the listener (idempotent), resolving to the bound address string such\n"
           "as \"127.0.0.1:54321\". Useful when binding to port 0, to learn the ephemeral\n"
           "port before the switch dials in."),
      method("serve", server_serve, kServeBody),
      method("run", server_run, kRunDoc),
      method("close", server_close,
           "Drop the registered handler so that no further accepted call is dispatched\n"
           "into Python, including one accepted while ``serve()`` is still running; a\n"
           "handler coroutine that has not started yet never runs. The listener stays\n"
           "open. Close before the interpreter goes away rather than leaving dispatches\n"
           "for the interpreter's shutdown guard to decline."),
      method("__aenter__", server_aenter,
           "Resolve to the server itself, without binding:\n"
           "``async with ControlServer(...) as server:`` closes the server on the way\n"
           "out, including on an exception or a cancellation."),
      method_any_positional("__aexit__", server_aexit,
           "Close the server and resolve to False, so that an exception raised in the\n"
           "block propagates."),
  };
  return py::method_table(kMethods);
}

PyGetSetDef g_getset[] = {
    {"local_addr", server_local_addr, nullptr,
     "The bound address once ``bind`` (or ``serve``) has run, else None. With a\n"
     "port-0 bind this is where the switch dials.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kServerDoc =
    "The per-call-connect control server: the switch dials the application, so\n"
    "this is a WebSocket server.\n"
    "\n"
    "Construct it, register a handler by decorating a coroutine function with the\n"
    "server's ``on_call``, then ``await server.serve()``. Each accepted connection\n"
    "owns exactly one call, and its first frame is a pushed ``StasisStart``::\n"
    "\n"
    "    server = ControlServer(\"demo\", token, bind=\"127.0.0.1:8790\")\n"
    "\n"
    "    @server.on_call\n"
    "    async def handle(call):\n"
    "        await call.answer()\n"
    "\n"
    "    await server.serve()\n"
    "\n"
    "``bind`` is a literal socket address, an IPv4 address with a port or a\n"
    "bracketed IPv6 address with a port; it defaults to 0.0.0.0:8790.\n";

// The doc and methods entries are nullptr here and are written by add_server_class before the type
// is created.
PyType_Slot g_server_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by add_server_class
    {Py_tp_new, reinterpret_cast<void*>(server_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(server_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(server_clear)},
    {Py_tp_methods, nullptr},  // filled in by add_server_class
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// GC support is needed because the registered handler can reference the server.
PyType_Spec g_server_spec = {
    "fenwix_control.ControlServer",
    sizeof(ServerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_server_slots,
};

}  // namespace

bool add_server_class(PyObject* module) {
  // The docstring starts with the constructor's signature. kept_text keeps the string alive for
  // the type, and the slots are filled before PyType_FromModuleAndSpec reads them.
  const char* doc = kept_text(docstring(class_signature(kNew), kServerDoc));
  fill_type_slots(g_server_slots, method_table(), doc);
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &g_server_spec, nullptr));
  if (!type) return false;
  // PyModule_AddType takes its own reference to the type. The local Ref drops the one returned at
  // creation.
  return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) == 0;
}

}  // namespace fenwix::py
