// ControlClient: the connection shape in which the application dials the
// switch.
//
// The Python object holds one shared ClientInner; every task it starts
// holds another, so the state outlives the object while work is in flight.
// The library client is made on demand, by whichever awaitable first needs
// the switch, under an asynchronous mutex so that concurrent callers share
// one attempt; once connected it is never replaced. Commands issued after
// that skip the mutex and go straight to the library client from the
// calling thread: sending never blocks, and the reply comes back through
// the asyncio bridge. shutdown() and close() also stop an attempt in
// progress, so that they always end run().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "bridge/bridge.hpp"
#include "api/classes.hpp"
#include "api/client_hooks.hpp"
#include "convert/errors.hpp"
#include "api/handlers.hpp"
#include "convert/json_convert.hpp"
#include "capi/interpreter.hpp"
#include "dispatch/tasks.hpp"
#include "dispatch/unless_closed.hpp"

#include "fenwix/client/async.hpp"
#include "fenwix/client/runtime.hpp"

namespace fenwix::py {

namespace {

namespace asio = boost::asio;
using fenwix::Json;
using fenwix::Result;
using fenwix::SipClient;

constexpr Signature<6> kNew{
    "ControlClient",
    {required("app"), required("token"), optional("url"), optional("protocol", "1"),
     optional("reply_timeout_ms", "10000"), optional("reconnect_backoff_ms", "1000")}};
constexpr Signature<1> kOnCall{"on_call", {required("handler")}};
constexpr Signature<1> kOnAppEvent{"on_app_event", {required("handler")}};
constexpr Signature<4> kCommand{ "command", {required("verb"), optional("module"), optional("target"), optional("args")}};

struct ClientInner {
  explicit ClientInner(fenwix::ClientConfig c) : config(std::move(c)) {}

  const fenwix::ClientConfig config;
  const ClosedFlag closed = make_closed_flag();
  // Connection on demand: the first awaitable that needs the switch makes
  // the library client and connects it, holding `slot_mutex` so that
  // concurrent callers share the attempt. The attempt in progress is kept in
  // `attempt`, where a shutdown finds and stops it; a successful one moves
  // to `client`, which never changes afterwards.
  fenwix::AsyncMutex slot_mutex;
  std::mutex state_mutex;  // guards `attempt`, and `client` while it is filled
  std::optional<SipClient> attempt;
  std::optional<SipClient> client;
  // `&*client` once it is filled, for the callers that need no mutex.
  std::atomic<const SipClient*> connected{nullptr};
  // Counts shutdown() and close() calls. An awaitable started before the
  // latest one never connects: it ends as it would on the shut-down client.
  std::atomic<std::uint64_t> shutdowns{0};
  // Held by the run() that drives supervision: one loop at a time.
  fenwix::AsyncMutex supervision;
  HandlerSlot handler;
  HandlerSlot app_event_handler;
};
using InnerPtr = std::shared_ptr<ClientInner>;

struct ClientObject {
  PyObject_HEAD
  InnerPtr inner;
};

const InnerPtr& inner_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->inner; }

// ---------------------------------------------------------------------------
// Connection on demand

// The library client, connecting if there is none yet. `epoch` is the
// shutdown count when the caller's Python method was called: if a shutdown
// has come since, no attempt is made, and one in progress is stopped by it;
// either way the outcome is the closed error. `bridges` (if any) are
// installed on the new facade before the hello goes out, so that a call the
// switch hands over right after it is not dropped, and `*installed` then
// says so.
asio::awaitable<Result<SipClient>> ensure_client(InnerPtr inner, std::uint64_t epoch,
                                                 const HandlerBridges* bridges = nullptr,
                                                 bool* installed = nullptr) {
  if (const SipClient* client = inner->connected.load(std::memory_order_acquire)) {
    co_return *client;
  }
  fenwix::AsyncMutex::Guard guard = co_await inner->slot_mutex.lock();
  if (inner->client) co_return *inner->client;
  SipClient attempt = SipClient::create(inner->config);
  {
    std::lock_guard lock(inner->state_mutex);
    if (inner->shutdowns.load() != epoch) co_return fenwix::fail(fenwix::closed_error());
    inner->attempt = attempt;
  }
  if (bridges != nullptr) bridges->install_on(attempt.facade());
  Result<void> connected = co_await attempt.connect_first();
  std::lock_guard lock(inner->state_mutex);
  // Taken (and shut down) by a shutdown meanwhile.
  if (!inner->attempt) co_return fenwix::fail(fenwix::closed_error());
  inner->attempt.reset();
  // Nothing stored on failure: the next caller tries afresh.
  if (!connected) co_return fenwix::fail(std::move(connected.error()));
  if (installed != nullptr) *installed = bridges != nullptr;
  inner->client.emplace(attempt);
  inner->connected.store(&*inner->client, std::memory_order_release);
  co_return attempt;
}

asio::awaitable<void> connect_then(InnerPtr inner, std::uint64_t epoch, ClientReady then) {
  then(co_await ensure_client(std::move(inner), epoch));
}

// Connection on demand for an awaitable whose Python method is being called
// now: a shutdown from now on ends its wait.
void with_client(const InnerPtr& inner, ClientReady then) {
  if (const SipClient* client = inner->connected.load(std::memory_order_acquire)) {
    asio::post(fenwix::runtime(),
               [client = *client, then = std::move(then)]() mutable { then(std::move(client)); });
    return;
  }
  asio::co_spawn(fenwix::runtime(), connect_then(inner, inner->shutdowns.load(), std::move(then)),
                 asio::detached);
}

// Sends one command through the library client, connecting first if need
// be; the reply's result resolves `done` (whose future is `future`) through
// `json_outcome`. A command whose future is cancelled while the connection
// is still being made is never sent.
bool send_on_client(const InnerPtr& inner, PyObject* future, std::optional<std::string> module,
                    std::string_view verb, Json target, Json args, Completion done) {
  fenwix::ReplyHandler reply = [done = std::move(done)](Result<Json> result) mutable {
    std::move(done).resolve(json_outcome(std::move(result)));
  };
  if (const SipClient* client = inner->connected.load(std::memory_order_acquire)) {
    client->command(std::move(module), verb, std::move(target), std::move(args), std::move(reply));
    return true;
  }
  std::shared_ptr<std::atomic<bool>> cancelled;
  try {
    cancelled = std::make_shared<std::atomic<bool>>(false);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (!add_cancel_hook(future, [cancelled] { cancelled->store(true); })) return false;
  with_client(inner, [cancelled, module = std::move(module), verb = std::string(verb),
                      target = std::move(target), args = std::move(args),
                      reply = std::move(reply)](Result<SipClient> client) mutable {
    if (cancelled->load()) return;
    if (!client) return reply(fenwix::fail(std::move(client.error())));
    client->command(std::move(module), verb, std::move(target), std::move(args), std::move(reply));
  });
  return true;
}

// Never waits: a connection attempt in progress is stopped (its awaitables
// end with the closed error, a connection it opens is closed) and a
// connected client is shut down.
void shutdown_client(ClientInner& inner) {
  std::optional<SipClient> stopping;
  {
    std::lock_guard lock(inner.state_mutex);
    inner.shutdowns.fetch_add(1);
    stopping = std::exchange(inner.attempt, std::nullopt);
  }
  if (stopping) stopping->shutdown();
  if (const SipClient* client = inner.connected.load(std::memory_order_acquire)) {
    client->shutdown();
  }
}

Converter none_value() {
  return []() -> PyObject* { return Py_NewRef(Py_None); };
}

// ---------------------------------------------------------------------------
// The type

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::string app;
  std::string token;
  std::optional<std::string> url;
  std::uint32_t protocol = 1;
  std::uint64_t reply_timeout_ms = 10000;
  std::uint64_t reconnect_backoff_ms = 1000;
  if (!parse_new_args(kNew, args, kwargs, app, token, url, protocol, reply_timeout_ms,
                      reconnect_backoff_ms)) {
    return nullptr;
  }
  fenwix::ClientConfig config;
  if (url) config.url = std::move(*url);
  config.app = std::move(app);
  config.token = std::move(token);
  config.protocol = protocol;
  config.reply_timeout = fenwix::duration_from_ms(reply_timeout_ms);
  config.reconnect_backoff = fenwix::duration_from_ms(reconnect_backoff_ms);

  InnerPtr inner;
  try {
    inner = std::make_shared<ClientInner>(std::move(config));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<ClientObject*>(self)->inner) InnerPtr(std::move(inner));
  return self;
}

int client_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const InnerPtr& inner = inner_of(self)) {
    if (int err = inner->handler.traverse(visit, arg)) return err;
    if (int err = inner->app_event_handler.traverse(visit, arg)) return err;
  }
  return 0;
}

int client_clear(PyObject* self) {
  if (const InnerPtr& inner = inner_of(self)) {
    inner->handler.clear();
    inner->app_event_handler.clear();
  }
  return 0;
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<ClientObject*>(self)->inner.~InnerPtr();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* client_on_call(PyObject* self, PyObject* handler) {
  inner_of(self)->handler.set(handler);
  return Py_NewRef(handler);
}

PyObject* client_on_app_event(PyObject* self, PyObject* handler) {
  inner_of(self)->app_event_handler.set(handler);
  return Py_NewRef(handler);
}

PyObject* client_connect(PyObject* self, PyObject*) {
  std::optional<Pending> pending = Pending::create({"ControlClient", "connect"});
  if (!pending) return nullptr;
  with_client(inner_of(self),
              [done = std::move(pending->completion)](Result<SipClient> client) mutable {
                std::move(done).resolve(client ? none_value()
                                               : error_outcome(std::move(client.error())));
              });
  return pending->future.release();
}

PyObject* client_describe(PyObject* self, PyObject*) {
  std::optional<Pending> pending = Pending::create({"ControlClient", "describe"});
  if (!pending) return nullptr;
  if (!send_on_client(inner_of(self), pending->future.get(), std::nullopt, "describe", nullptr,
                      nullptr, std::move(pending->completion))) {
    return nullptr;
  }
  return pending->future.release();
}

PyObject* client_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  StrObject verb;
  std::optional<std::string> module;
  PyObject* target = nullptr;
  PyObject* command_args = nullptr;
  if (!parse_args(kCommand, args, nargs, kwnames, verb, module, target, command_args)) {
    return nullptr;
  }
  Py_ssize_t verb_size = 0;
  const char* verb_data = PyUnicode_AsUTF8AndSize(verb.object, &verb_size);
  if (verb_data == nullptr) return nullptr;
  std::optional<Json> json_target = optional_json(target);
  if (!json_target) return nullptr;
  std::optional<Json> json_args = optional_json(command_args);
  if (!json_args) return nullptr;
  std::optional<Pending> pending = Pending::create({"ControlClient", "command"});
  if (!pending) return nullptr;
  if (!send_on_client(inner_of(self), pending->future.get(), std::move(module),
                      std::string_view(verb_data, static_cast<std::size_t>(verb_size)),
                      std::move(*json_target), std::move(*json_args),
                      std::move(pending->completion))) {
    return nullptr;
  }
  return pending->future.release();
}

// The body of run(): connect if need be, install the bridges, supervise.
asio::awaitable<Result<void>> supervise(InnerPtr inner, std::uint64_t epoch,
                                        HandlerBridges bridges) {
  bool installed = false;
  Result<SipClient> client = co_await ensure_client(inner, epoch, &bridges, &installed);
  if (!client) {
    // Shut down before it connected: run() ends as on a shut-down client.
    if (inner->shutdowns.load() != epoch) co_return Result<void>{};
    co_return fenwix::fail(std::move(client.error()));
  }
  if (!installed) bridges.install_on(client->facade());
  // Two supervision loops on one client would fight over its connection; a
  // second run() waits its turn here, and takes over if the first one is
  // cancelled.
  fenwix::AsyncMutex::Guard turn = co_await inner->supervision.lock();
  co_return co_await client->run();
}

PyObject* client_run(PyObject* self, PyObject*) {
  const InnerPtr& inner = inner_of(self);
  LoopContextPtr loop = capture_loop_context({"ControlClient", "run"});
  if (!loop) return nullptr;
  Ref handler = inner->handler.clone();
  Ref app_event_handler = inner->app_event_handler.clone();
  std::optional<HandlerBridges> bridges =
      make_handler_bridges(handler.get(), app_event_handler.get(), loop, inner->closed);
  if (!bridges) return nullptr;
  inner->closed->store(false, std::memory_order_seq_cst);
  return start_cancellable(loop->handle(),
                           supervise(inner, inner->shutdowns.load(), std::move(*bridges)));
}

PyObject* client_shutdown(PyObject* self, PyObject*) {
  shutdown_client(*inner_of(self));
  Py_RETURN_NONE;
}

void close_client(ClientInner& inner) {
  inner.closed->store(true, std::memory_order_seq_cst);
  shutdown_client(inner);
  inner.handler.clear();
  inner.app_event_handler.clear();
}

PyObject* client_close(PyObject* self, PyObject*) {
  close_client(*inner_of(self));
  Py_RETURN_NONE;
}

PyObject* client_aenter(PyObject* self, PyObject*) {
  return resolved_future({"ControlClient", "__aenter__"}, [object = AnyThreadRef(Ref::borrow(self))]() mutable -> PyObject* {
    return object.take().release();
  });
}

PyObject* client_aexit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
  if (!accept_any_positional("__aexit__", kwnames)) return nullptr;
  close_client(*inner_of(self));
  return resolved_future({"ControlClient", "__aexit__"},
                         []() -> PyObject* { return Py_NewRef(Py_False); });
}

// Every method of the class, in the order the class declares them.
PyMethodDef* method_table() {
  static const Method kMethods[] = {
      method(kOnCall, client_on_call,
           "Register the handler for handed-over calls and return it, so that this works\n"
           "as a decorator.\n"
           "\n"
           "The handler is called with one Call for every call the switch hands over,\n"
           "including a call handed over again after the connection was re-established\n"
           "(then ``call.is_reattached`` is True). It may be a coroutine function, run as\n"
           "a task on the event loop that was running when ``run()`` was called, or a\n"
           "plain function, run on a worker thread. A new handler replaces the previous\n"
           "one and takes effect at the next ``run()``."),
      method(kOnAppEvent, client_on_app_event,
           "Register the handler for application events and return it, so that this\n"
           "works as a decorator.\n"
           "\n"
           "These are the events an application opts into with ``control.apps[].events``\n"
           "on the switch (``RegistrationChanged``, ``DialogStateChanged``): they concern\n"
           "no channel, so they never reach an ``on_call`` handler. The handler is\n"
           "called as ``handler(event, payload)`` with the event name and its payload\n"
           "dict, and may be a coroutine function. A new handler replaces the previous\n"
           "one and takes effect at the next ``run()``."),
      method("connect", client_connect,
           "Connect to the switch now (upgrade and hello), resolving to None. Once\n"
           "connected, further calls resolve at once. Everything that needs the\n"
           "switch connects on demand, so calling this is optional."),
      method("describe", client_describe,
           "Ask the switch for the schema of its registered adapters: their verbs,\n"
           "targets, arguments and the events they can cause."),
      method(kCommand, client_command,
           "The generic `{module, verb, target, args}` primitive: send one command\n"
           "exactly as written and resolve to the reply's `result`. A module of None\n"
           "leaves the frame's \"module\" out; target and args of None are sent as null."),
      originate_method(),
      method("run", client_run,
           "Connect if need be, hand calls and application events to the registered\n"
           "handlers, and supervise the connection: a lost connection is re-established\n"
           "at once, a failed attempt is retried after the back-off, and the calls that\n"
           "survived are handed to the handler again. Resolves to None once the client\n"
           "is shut down; raises ControlError if the first connection fails or the\n"
           "switch refuses the token. Cancelling it stops supervision only."),
      method("shutdown", client_shutdown,
           "Stop the client and unblock ``run``: supervision ends and the connection is\n"
           "closed, failing the commands still waiting for a reply. A shut-down client\n"
           "does not connect again.\n"
           "\n"
           "A connection attempt in progress is stopped at once: ``run()`` resolves to\n"
           "None, the awaitables waiting for the connection fail with\n"
           "``ControlError(\"control connection is closed\")`` and no connection is left\n"
           "open; a client stopped before it ever connected connects afresh when\n"
           "something needs the switch again."),
      method("close", client_close,
           "Shut the client down and stop dispatching into Python: no handler is called\n"
           "any more, a handler coroutine that has not started yet never runs, and the\n"
           "registered handlers are dropped.\n"
           "\n"
           "``run()`` is backed by a background task that nothing joins, and both it and\n"
           "any handler still dispatching re-enter Python to deliver results. Closing\n"
           "before the interpreter exits leaves nothing in flight for the interpreter's\n"
           "shutdown guard to decline, so prefer ``close()`` or ``async with`` to letting\n"
           "the process exit with ``run()`` in flight."),
      method("__aenter__", client_aenter,
           "Resolve to the client itself, without connecting:\n"
           "``async with ControlClient(...) as client:`` closes the client on the way out,\n"
           "including on an exception or a cancellation."),
      method_any_positional("__aexit__", client_aexit,
           "Close the client and resolve to False, so that an exception raised in the\n"
           "block propagates."),
  };
  return py::method_table(kMethods);
}

constexpr const char* kClientDoc =
    "A control connection that the application opens to the switch, supervised:\n"
    "a lost connection is re-established and the calls that survived it are\n"
    "handed to the handler again.\n"
    "\n"
    "Construct it, register a handler by decorating a coroutine function with the\n"
    "client's ``on_call``, then ``await client.run()``::\n"
    "\n"
    "    client = ControlClient(\"demo\", token)\n"
    "\n"
    "    @client.on_call\n"
    "    async def handle(call):\n"
    "        await call.answer()\n"
    "\n"
    "    await client.run()\n";

PyType_Slot g_client_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by add_client_class
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(client_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(client_clear)},
    {Py_tp_methods, nullptr},  // filled in by add_client_class
    {0, nullptr},
};

PyType_Spec g_client_spec = {
    "fenwix_control.ControlClient",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_client_slots,
};

}  // namespace

void with_connected_client(PyObject* client, ClientReady then) {
  with_client(inner_of(client), std::move(then));
}

bool add_client_class(PyObject* module) {
  const char* doc = kept_text(docstring(class_signature(kNew), kClientDoc));
  fill_type_slots(g_client_slots, method_table(), doc);
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &g_client_spec, nullptr));
  if (!type) return false;
  return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) == 0;
}

}  // namespace fenwix::py
