// _fenwix_control_testing: a private module that lets the Python tests reach
// the argument parser, the conversions, the error conversion and the asyncio
// bridge without going through the network. It is built from the same
// objects as fenwix_control but is a module of its own, with its own copy of
// the process-wide state (its own going-away flag among them), and it is
// never installed.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capi/args.hpp"
#include "capi/objects.hpp"
#include "capi/ref.hpp"
#include "capi/text.hpp"
#include "bridge/bridge.hpp"
#include "convert/errors.hpp"
#include "convert/json_convert.hpp"
#include "capi/interpreter.hpp"
#include "dispatch/tasks.hpp"
#include "dispatch/unless_closed.hpp"

#include "fenwix/proto/json.hpp"

namespace fenwix::py {

namespace {

using fenwix::Json;

// ml_meth is typed PyCFunction; casting through a plain function pointer type avoids
// incompatible-cast warnings. The METH_FASTCALL | METH_KEYWORDS flags tell Python the function's
// real signature.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// ---------------------------------------------------------------------------
// Values back to Python

Ref to_py(const std::string& value) { return str_from_utf8(value); }
// Each overload turns a type parse_args fills back into a Python object, so tuple_of can echo the
// parsed values; narrower widths widen to 64 bits before converting.
Ref to_py(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref to_py(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_py(std::uint32_t value) { return to_py(static_cast<std::uint64_t>(value)); }
Ref to_py(std::uint16_t value) { return to_py(static_cast<std::uint64_t>(value)); }
Ref to_py(std::uint8_t value) { return to_py(static_cast<std::uint64_t>(value)); }
Ref to_py(std::int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_py(std::int32_t value) { return to_py(static_cast<std::int64_t>(value)); }
// The bytes are copied by size, so zero bytes inside the value survive.
Ref to_py(const Bytes& value) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                              static_cast<Py_ssize_t>(value.size())));
}
// The list gets its final length up front, and PyList_SET_ITEM steals each clone, so every slot is
// filled before the list escapes.
Ref to_py(const ObjectList& value) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < value.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value[i].clone().release());
  }
  return list;
}
// An object argument that was not passed stays null and comes back as None.
Ref to_py(PyObject* value) { return Ref::borrow(value != nullptr ? value : Py_None); }
template <class T>
Ref to_py(const std::optional<T>& value) {
  // An empty optional becomes None, so a test can tell "not passed" from a passed value.
  return value ? to_py(*value) : Ref::borrow(Py_None);
}

// All values are converted first, and any failure returns null before the tuple exists; the Refs
// in items release whatever had already been made.
template <class... Ts>
PyObject* tuple_of(const Ts&... values) {
  Ref items[] = {to_py(values)...};
  for (const Ref& item : items) {
    if (!item) return nullptr;
  }
  // The tuple's length is the argument count: tuple_of(code, reason, body, content_type) gives a
  // 4-tuple.
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(Ts)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple.release();
}

// ---------------------------------------------------------------------------
// Argument parsing: signatures shaped like the verbs'

PyObject* answer_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<4> kSig{
      "answer_with",
      {required("code"), optional("reason"), optional("body"), optional("content_type")}};
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  std::optional<Bytes> body;
  std::optional<std::string> content_type;
  // answer_with(200) gives (200, None, None, None).
  if (!parse_args(kSig, args, nargs, kwnames, code, reason, body, content_type)) return nullptr;
  return tuple_of(code, reason, body, content_type);
}

PyObject* drop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<2> kSig{"drop", {optional("reason"), keyword_only("ban")}};
  std::optional<std::string> reason;
  bool ban = false;
  // drop() gives (None, False): ban keeps its initial value when it is not passed.
  if (!parse_args(kSig, args, nargs, kwnames, reason, ban)) return nullptr;
  return tuple_of(reason, ban);
}

PyObject* refer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"refer", {required("to")}};
  std::string to;
  if (!parse_args(kSig, args, nargs, kwnames, to)) return nullptr;
  return tuple_of(to);
}

PyObject* ints(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<6> kSig{
      "ints",
      {optional("u8"), optional("u16"), optional("u32"), optional("u64"), optional("i32"),
       optional("i64")}};
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  // Each width has its own optional, so the conversion to each target type can be observed on its
  // own.
  if (!parse_args(kSig, args, nargs, kwnames, u8, u16, u32, u64, i32, i64)) return nullptr;
  return tuple_of(u8, u16, u32, u64, i32, i64);
}

PyObject* exact_ints(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<2> kSig{"exact_ints", {required("u32"), required("i64")}};
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  if (!parse_args(kSig, args, nargs, kwnames, u32, i64)) return nullptr;
  return tuple_of(u32, i64);
}

PyObject* play(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<6> kSig{
      "play",
      {optional("file"), optional("db_id"), optional("blob"), optional("repeat"),
       keyword_only("tone"), keyword_only("url")}};
  std::optional<std::string> file;
  std::optional<std::uint64_t> db_id;
  std::optional<Bytes> blob;
  // A raw object slot: whatever is passed comes back as the very same object, and an absent
  // argument comes back as None.
  PyObject* repeat = nullptr;
  std::optional<std::string> tone;
  std::optional<std::string> url;
  if (!parse_args(kSig, args, nargs, kwnames, file, db_id, blob, repeat, tone, url)) return nullptr;
  return tuple_of(file, db_id, blob, repeat, tone, url);
}

PyObject* dial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<2> kSig{"dial", {required("targets"), optional("strategy")}};
  ObjectList targets;
  std::optional<std::string> strategy;
  // targets comes back as a fresh list holding the parsed elements.
  if (!parse_args(kSig, args, nargs, kwnames, targets, strategy)) return nullptr;
  return tuple_of(targets, strategy);
}

PyObject* flags(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<2> kSig{"flags", {required("value"), optional("maybe")}};
  bool value = false;
  std::optional<bool> maybe;
  if (!parse_args(kSig, args, nargs, kwnames, value, maybe)) return nullptr;
  return tuple_of(value, maybe);
}

PyObject* stream_stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"stream_stop", {keyword_only("mode")}};
  // The initial value is the default: stream_stop() gives ("tee",).
  std::string mode = "tee";
  if (!parse_args(kSig, args, nargs, kwnames, mode)) return nullptr;
  return tuple_of(mode);
}

PyObject* login(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // token is both keyword-only and required, so login("u") is rejected and login("u", token="t")
  // gives ("u", "t").
  static constexpr Signature<2> kSig{"login", {required("user"), keyword_only_required("token")}};
  std::string user;
  std::string token;
  if (!parse_args(kSig, args, nargs, kwnames, user, token)) return nullptr;
  return tuple_of(user, token);
}

PyObject* progress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<0> kSig{"progress", {}};
  // A signature with no entries, for the no-argument path of parse_args.
  if (!parse_args(kSig, args, nargs, kwnames)) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Conversions

std::string kinds_of(const Json& value) {
  // One letter per scalar, with members wrapped in brackets or braces in iteration order; object
  // keys are left out. A value holding unsigned 1, signed -2, 1.5 and "x" gives "[uifs]", and
  // {"a": null} gives "{n}".
  switch (value.type()) {
    case Json::value_t::null: return "n";
    case Json::value_t::boolean: return "b";
    case Json::value_t::number_integer: return "i";
    case Json::value_t::number_unsigned: return "u";
    case Json::value_t::number_float: return "f";
    case Json::value_t::string: return "s";
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& item : value) out += kinds_of(item);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) out += kinds_of(member);
      return out + "}";
    }
    // Any other value type gives "?".
    default: return "?";
  }
}

// The text and the number kinds of a JSON value (u: unsigned, i: signed,
// f: floating), which the text alone does not show.
PyObject* describe(const std::optional<Json>& value) {
  // An empty optional returns null, leaving whatever Python error state the conversion produced.
  if (!value) return nullptr;
  auto text = fenwix::dump_json(*value);
  if (!text) {
    // AssertionError for a converted value that cannot be written back as text.
    PyErr_SetString(PyExc_AssertionError, text.error().c_str());
    return nullptr;
  }
  return tuple_of(*text, kinds_of(*value));
}

PyObject* to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"to_json", {optional("obj")}};
  PyObject* obj = nullptr;
  if (!parse_args(kSig, args, nargs, kwnames, obj)) return nullptr;
  // When obj is omitted it stays null and is handed to optional_json as such.
  return describe(optional_json(obj));
}

PyObject* to_json_via_dumps(PyObject*, PyObject* obj) { return describe(json_via_dumps(obj)); }

PyObject* json_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"json_loads", {required("text")}};
  std::string text;
  if (!parse_args(kSig, args, nargs, kwnames, text)) return nullptr;
  // A parse failure becomes ValueError carrying the parser's message.
  auto parsed = fenwix::parse_json(text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }
  return json_to_py(*parsed).release();
}

PyObject* json_text_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"json_text_loads", {required("text")}};
  std::string text;
  if (!parse_args(kSig, args, nargs, kwnames, text)) return nullptr;
  auto checked = fenwix::JsonText::check(text);
  if (!checked) {
    // A refused text gets a fixed message, because check gives no error text here.
    PyErr_SetString(PyExc_ValueError, "not JSON");
    return nullptr;
  }
  return json_text_to_py(*checked).release();
}

// A parse-then-dump round trip, returning the dumped text as a str.
PyObject* json_dump(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> kSig{"json_dump", {required("text")}};
  std::string text;
  if (!parse_args(kSig, args, nargs, kwnames, text)) return nullptr;
  auto parsed = fenwix::parse_json(text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }
  auto written = fenwix::dump_json(*parsed);
  if (!written) {
    PyErr_SetString(PyExc_ValueError, written.error().c_str());
    return nullptr;
  }
  return str_from_utf8(*written).release();
}

PyObject* json_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<2> kSig{"json_raw", {required("data"), optional("as_key")}};
  Bytes data;
  bool as_key = false;
  if (!parse_args(kSig, args, nargs, kwnames, data, as_key)) return nullptr;
  // The bytes are copied into the string as they are, with no UTF-8 check. json_to_py therefore
  // receives them either as a string value or, with as_key, as the only key of {text: 1}.
  std::string text(data.begin(), data.end());
  Json value = as_key ? Json::object({{text, 1}}) : Json(text);
  return json_to_py(value).release();
}

PyObject* json_float(PyObject*, PyObject* arg) {
  const double number = PyFloat_AsDouble(arg);
  // -1.0 is itself a valid double, so only -1.0 together with a pending error means failure.
  if (number == -1.0 && PyErr_Occurred()) return nullptr;
  return json_to_py(Json(number)).release();
}

PyObject* json_nested(PyObject*, PyObject* arg) {
  const long depth = PyLong_AsLong(arg);
  if (depth == -1 && PyErr_Occurred()) return nullptr;
  Json value = Json::array();
  // Each pass moves the previous value into a new one-element array: depth 0 gives [], depth 2
  // gives [[[]]], and a negative depth gives [].
  for (long i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return json_to_py(value).release();
}

// ---------------------------------------------------------------------------
// Errors

PyObject* make_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<3> kSig{
      "make_error", {required("variant"), optional("detail"), optional("code")}};
  std::string variant;
  std::optional<std::string> detail;
  std::optional<std::string> code;
  // Builds the library error named by variant from detail and code, then returns what to_pyerr
  // makes of it as an object, not as a raised error.
  if (!parse_args(kSig, args, nargs, kwnames, variant, detail, code)) return nullptr;
  const std::string text = detail.value_or("");
  // Starting as Closed means variant "Closed" passes through every branch unchanged.
  fenwix::ControlError error{fenwix::error::Closed{}};
  try {
    if (variant == "Remote") {
      // A code that error_code_from_wire does not recognise raises ValueError.
      auto parsed = fenwix::error_code_from_wire(code.value_or(""));
      if (!parsed) {
        PyErr_SetString(PyExc_ValueError, "unknown code");
        return nullptr;
      }
      error = {fenwix::error::Remote{*parsed, text}};
    } else if (variant == "HandshakeRejected") {
      // detail holds the status as decimal text, for example "403" gives 403; std::stoi throws on
      // non-numeric text, and the catch below turns that into ValueError.
      error = {fenwix::error::HandshakeRejected{static_cast<std::uint16_t>(std::stoi(text))}};
    } else if (variant == "Handshake") {
      error = {fenwix::error::Handshake{text}};
    } else if (variant == "Timeout") {
      // detail holds a millisecond count, for example "1500".
      error = {fenwix::error::Timeout{std::chrono::milliseconds(std::stoll(text))}};
    } else if (variant == "WebSocket") {
      error = {fenwix::error::WebSocket{text}};
    } else if (variant == "Serialization") {
      error = {fenwix::error::Serialization{text}};
    } else if (variant == "Config") {
      error = {fenwix::error::Config{text}};
    } else if (variant != "Closed") {
      PyErr_SetString(PyExc_ValueError, "unknown variant");
      return nullptr;
    }
  } catch (const std::exception& e) {
    // std::stoi and friends on a malformed detail.
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
  return to_pyerr(error).release();
}

PyObject* make_interpreter_gone(PyObject*, PyObject*) { return interpreter_gone().release(); }

PyObject* mark_going_away(PyObject*, PyObject*) {
  // Unlike fenwix_control's hook, this one neither waits for handlers nor checks whether the flag
  // was already set.
  mark_interpreter_going_away();
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The asyncio bridge

std::atomic<std::uint64_t> g_converted{0};
// Read back by stats(); fetch_add defaults to sequentially consistent ordering, so increments from
// any thread are counted.
std::atomic<std::uint64_t> g_cancel_hooks{0};

// Counts the converters that actually ran.
Converter counted(Converter inner) {
  return [inner = std::move(inner)]() mutable -> PyObject* {
    g_converted.fetch_add(1);
    return inner();
  };
}

// An error takes precedence over a result, producing a Remote NotFound with that text. Otherwise
// the result is parsed as JSON, with an absent result giving null. A parse failure becomes a
// Serialization error in the reply. convert "none" selects none_outcome, and every other value
// selects json_outcome.
Converter outcome_for(const std::optional<std::string>& result,
                      const std::optional<std::string>& error, const std::string& convert) {
  if (error) {
    return counted(error_outcome(
        fenwix::ControlError{fenwix::error::Remote{fenwix::ControlErrorCode::NotFound, *error}}));
  }
  auto parsed = fenwix::parse_json(result.value_or("null"));
  fenwix::Result<Json> reply = parsed ? fenwix::Result<Json>(std::move(*parsed))
                                      : fenwix::Result<Json>(std::unexpected(fenwix::ControlError{
                                            fenwix::error::Serialization{parsed.error()}}));
  return counted(convert == "none" ? none_outcome(std::move(reply)) : json_outcome(std::move(reply)));
}

// Returns the future at once; a detached thread sleeps delay_ms and then resolves the future from
// off the calling thread.
PyObject* complete_later(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<5> kSig{
      "complete_later",
      {required("delay_ms"), optional("result"), keyword_only("error"),
       keyword_only("cancel_hook"), keyword_only("convert")}};
  std::uint32_t delay_ms = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  bool cancel_hook = false;
  std::string convert = "json";
  if (!parse_args(kSig, args, nargs, kwnames, delay_ms, result, error, cancel_hook, convert)) {
    return nullptr;
  }
  CancelHook hook;
  // With cancel_hook=True, every run of the hook Pending receives bumps g_cancel_hooks, which
  // stats() reports; otherwise the hook stays empty.
  if (cancel_hook) hook = [] { g_cancel_hooks.fetch_add(1); };
  auto pending = Pending::create({"_fenwix_control_testing", "test"}, std::move(hook));
  if (!pending) return nullptr;
  // The completion and its outcome move into the thread, which owns them until resolve consumes
  // the completion.
  std::thread([delay_ms, done = std::move(pending->completion),
               outcome = outcome_for(result, error, convert)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::move(done).resolve(std::move(outcome));
  }).detach();
  return pending->future.release();
}

// Makes count futures while holding the lock, then has one other thread resolve them in order with
// 0, 1, 2 and so on. That thread is joined, so every resolve has returned before the list does; a
// count of zero or below gives an empty list.
PyObject* complete_batch(PyObject*, PyObject* arg) {
  const Py_ssize_t count = PyLong_AsSsize_t(arg);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  Ref futures = Ref::steal(PyList_New(0));
  if (!futures) return nullptr;
  std::vector<Completion> completions;
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto pending = Pending::create({"_fenwix_control_testing", "test"});
    if (!pending) return nullptr;
    if (PyList_Append(futures.get(), pending->future.get()) < 0) return nullptr;
    completions.push_back(std::move(pending->completion));
  }
  {
    // The lock is released around the join, so nothing the worker does that needs the lock can
    // deadlock against this waiting thread.
    GilRelease unlocked;
    // Capturing completions by reference relies on the join happening before the vector leaves
    // scope.
    std::thread([&completions] {
      std::int64_t i = 0;
      for (Completion& done : completions) {
        std::move(done).resolve(counted(json_outcome(Json(i++))));
      }
    }).join();
  }
  return futures.release();
}

// Guards held(), which hold, resolve_held and abandon_held may reach from different threads, since
// the module does not require the GIL.
std::mutex g_held_mutex;
std::vector<Completion>& held() {
  // Allocated once and never freed, so no destructor of a kept completion runs at process exit.
  static auto* completions = new std::vector<Completion>;
  return *completions;
}

PyObject* hold(PyObject*, PyObject*) {
  auto pending = Pending::create({"_fenwix_control_testing", "test"});
  if (!pending) return nullptr;
  // The mutex is taken only after Pending::create, so no Python call runs while it is held.
  std::lock_guard lock(g_held_mutex);
  held().push_back(std::move(pending->completion));
  return pending->future.release();
}

std::vector<Completion> take_held() {
  std::lock_guard lock(g_held_mutex);
  // Swaps the whole vector out under the mutex, so the completions are handled without it; a
  // second call then gets an empty vector.
  return std::exchange(held(), {});
}

PyObject* resolve_held(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return nullptr;
  // The text is parsed before the held completions are taken, so invalid JSON raises ValueError
  // and leaves them all kept.
  auto parsed = fenwix::parse_json(std::string_view(text, static_cast<std::size_t>(size)));
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }
  std::vector<Completion> completions = take_held();
  {
    GilRelease unlocked;
    std::thread([&] {
      // Every kept completion gets the same parsed value, resolved from a thread that does not
      // hold the lock.
      for (Completion& done : completions) std::move(done).resolve(counted(json_outcome(*parsed)));
    }).join();
  }
  Py_RETURN_NONE;
}

PyObject* abandon_held(PyObject*, PyObject*) {
  std::vector<Completion> completions = take_held();
  {
    GilRelease unlocked;
    // The completions are destroyed unresolved, on a thread without the lock.
    std::thread([&] { completions.clear(); }).join();
  }
  Py_RETURN_NONE;
}

// A background task that fails with an exception of its own, not by being
// cancelled.
PyObject* fail_in_background(PyObject*, PyObject*) {
  auto loop = capture_loop({"_fenwix_control_testing", "test"});
  if (!loop) return nullptr;
  // The throw makes the co_return unreachable; it is there only so the lambda is a coroutine of
  // the awaitable type start_cancellable takes. start_cancellable then reports the thrown
  // exception as a SystemError.
  auto body = []() -> boost::asio::awaitable<fenwix::Result<void>> {
    throw std::runtime_error("boom");
    co_return fenwix::Result<void>{};
  };
  return start_cancellable(*loop, body());
}

PyObject* run_on_loop_from_thread(PyObject*, PyObject* callable) {
  auto loop = capture_loop({"_fenwix_control_testing", "test"});
  if (!loop) return nullptr;
  // The callable is carried to the other thread in an AnyThreadRef, the holder this module uses
  // for references that cross threads.
  AnyThreadRef function(Ref::borrow(callable));
  // The channel is copied out while the lock is held, so the worker uses it without touching loop.
  ChannelPtr channel = loop->channel;
  {
    GilRelease unlocked;
    std::thread([&] {
      run_on_loop(channel, [function = std::move(function)] {
        // The call's return value is discarded.
        Ref ignored = Ref::steal(PyObject_CallNoArgs(function.get()));
      });
    }).join();
  }
  Py_RETURN_NONE;
}

PyObject* dispatch_on_thread(PyObject*, PyObject* callable) {
  LoopContextPtr context = capture_loop_context({"_fenwix_control_testing", "test"});
  if (!context) return nullptr;
  auto pending = Pending::create({"_fenwix_control_testing", "test"});
  if (!pending) return nullptr;
  // The callable runs on a detached thread inside a DispatchScope for the captured context. Any
  // raised exception is recorded, and the future is then resolved from that same thread.
  std::thread([context, function = AnyThreadRef(Ref::borrow(callable)),
               done = std::move(pending->completion)]() mutable {
    AnyThreadRef failure;
    attach_if_running([&] {
      DispatchScope scope(context);
      Ref result = Ref::steal(PyObject_CallNoArgs(function.get()));
      // PyErr_GetRaisedException takes the exception and clears it, so the thread leaves no error
      // set behind.
      if (!result) failure = AnyThreadRef(Ref::steal(PyErr_GetRaisedException()));
      // Dropped inside the attached block, so the last reference to the callable goes away while
      // the lock is held.
      function.reset();
    });
    std::move(done).resolve([failure = std::move(failure)]() mutable -> PyObject* {
      // If the block never ran, failure stays empty and the future gets None.
      if (!failure) Py_RETURN_NONE;
      // take() hands ownership to PyErr_SetRaisedException, which steals it, so the converter's
      // null return raises the recorded exception.
      PyErr_SetRaisedException(failure.take().release());
      return nullptr;
    });
  }).detach();
  return pending->future.release();
}

PyObject* drop_on_thread(PyObject*, PyObject* obj) {
  AnyThreadRef ref(Ref::borrow(obj));
  {
    GilRelease unlocked;
    // The reference is dropped on a thread that does not hold the lock; deferred_count() then
    // shows whether it is waiting in the deferred-release pool.
    std::thread([&] { ref.reset(); }).join();
  }
  Py_RETURN_NONE;
}

PyObject* deferred_count(PyObject*, PyObject*) {
  return PyLong_FromSize_t(deferred_ref_count());
}

PyObject* stats(PyObject*, PyObject*) {
  const BridgeStats bridge = bridge_stats();
  // One dict holds the bridge's own counters and this module's two counters.
  return Py_BuildValue("{sKsKsKsKsK}", "wakeups", bridge.wakeups, "drains", bridge.drains,
                       "channels", bridge.channels, "converted", g_converted.load(),
                       "cancel_hooks", g_cancel_hooks.load());
}

// ---------------------------------------------------------------------------
// UnlessClosed

ClosedFlag& closed_flag() {
  // One flag for the whole module, never freed. Every wrapper unless_closed makes shares it, so
  // set_closed also reaches wrappers that were made earlier but not yet awaited.
  static auto* flag = new ClosedFlag(make_closed_flag());
  return *flag;
}

PyObject* unless_closed(PyObject*, PyObject* awaitable) {
  return make_unless_closed(Ref::borrow(awaitable), closed_flag()).release();
}

PyObject* set_closed(PyObject*, PyObject* arg) {
  // Takes the truthiness of any object; -1 means evaluating it raised.
  const int value = PyObject_IsTrue(arg);
  if (value < 0) return nullptr;
  closed_flag()->store(value != 0, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"answer_with", FASTCALL(answer_with), METH_FASTCALL | METH_KEYWORDS,
     "answer_with(code, reason=None, body=None, content_type=None)\n--\n\nParse like Call.answer_with."},
    {"drop", FASTCALL(drop), METH_FASTCALL | METH_KEYWORDS,
     "drop(reason=None, *, ban=False)\n--\n\nParse like Call.drop."},
    {"refer", FASTCALL(refer), METH_FASTCALL | METH_KEYWORDS,
     "refer(to)\n--\n\nParse like Call.refer."},
    {"ints", FASTCALL(ints), METH_FASTCALL | METH_KEYWORDS,
     "ints(u8=None, u16=None, u32=None, u64=None, i32=None, i64=None)\n--\n\n"
     "Parse optional integers of every width."},
    {"exact_ints", FASTCALL(exact_ints), METH_FASTCALL | METH_KEYWORDS,
     "exact_ints(u32, i64)\n--\n\nParse required integers."},
    {"play", FASTCALL(play), METH_FASTCALL | METH_KEYWORDS,
     "play(file=None, db_id=None, blob=None, repeat=None, *, tone=None, url=None)\n--\n\n"
     "Parse like Call.play."},
    {"dial", FASTCALL(dial), METH_FASTCALL | METH_KEYWORDS,
     "dial(targets, strategy=None)\n--\n\nParse a sequence argument."},
    {"flags", FASTCALL(flags), METH_FASTCALL | METH_KEYWORDS,
     "flags(value, maybe=None)\n--\n\nParse booleans."},
    {"stream_stop", FASTCALL(stream_stop), METH_FASTCALL | METH_KEYWORDS,
     "stream_stop(*, mode=\"tee\")\n--\n\nParse a keyword-only str with a default."},
    {"login", FASTCALL(login), METH_FASTCALL | METH_KEYWORDS,
     "login(user, *, token)\n--\n\nParse a required keyword-only argument."},
    {"progress", FASTCALL(progress), METH_FASTCALL | METH_KEYWORDS,
     "progress()\n--\n\nParse no arguments."},
    {"to_json", FASTCALL(to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json(obj=None)\n--\n\nThe text and number kinds of optional_json(obj)."},
    {"to_json_via_dumps", to_json_via_dumps, METH_O,
     "to_json_via_dumps(obj)\n--\n\nThe same through json.dumps only."},
    {"json_loads", FASTCALL(json_loads), METH_FASTCALL | METH_KEYWORDS,
     "json_loads(text)\n--\n\njson_to_py of the parsed text."},
    {"json_text_loads", FASTCALL(json_text_loads), METH_FASTCALL | METH_KEYWORDS,
     "json_text_loads(text)\n--\n\njson_text_to_py of the checked text; ValueError if refused."},
    {"json_dump", FASTCALL(json_dump), METH_FASTCALL | METH_KEYWORDS,
     "json_dump(text)\n--\n\nThe compact text of the parsed text."},
    {"json_raw", FASTCALL(json_raw), METH_FASTCALL | METH_KEYWORDS,
     "json_raw(data, as_key=False)\n--\n\njson_to_py of a string (or key) holding these bytes."},
    {"json_float", json_float, METH_O, "json_float(number)\n--\n\njson_to_py of a double."},
    {"json_nested", json_nested, METH_O,
     "json_nested(depth)\n--\n\njson_to_py of arrays nested this deep."},
    {"make_error", FASTCALL(make_error), METH_FASTCALL | METH_KEYWORDS,
     "make_error(variant, detail=None, code=None)\n--\n\nto_pyerr of a library error."},
    {"interpreter_gone", make_interpreter_gone, METH_NOARGS,
     "interpreter_gone()\n--\n\nThe interpreter-gone ControlError."},
    {"mark_going_away", mark_going_away, METH_NOARGS,
     "mark_going_away()\n--\n\nSet this module's going-away flag."},
    {"complete_later", FASTCALL(complete_later), METH_FASTCALL | METH_KEYWORDS,
     "complete_later(delay_ms, result=None, *, error=None, cancel_hook=False, convert=\"json\")\n"
     "--\n\nA future resolved from another thread after a delay."},
    {"complete_batch", complete_batch, METH_O,
     "complete_batch(count)\n--\n\nFutures all resolved from one thread before returning."},
    {"hold", hold, METH_NOARGS, "hold()\n--\n\nA future whose completion is kept."},
    {"resolve_held", resolve_held, METH_O,
     "resolve_held(result)\n--\n\nResolve every kept completion from another thread."},
    {"fail_in_background", fail_in_background, METH_NOARGS,
     "fail_in_background()\n--\n\nA background task that throws; its future's outcome."},
    {"abandon_held", abandon_held, METH_NOARGS,
     "abandon_held()\n--\n\nDrop every kept completion on another thread."},
    {"run_on_loop_from_thread", run_on_loop_from_thread, METH_O,
     "run_on_loop_from_thread(callable)\n--\n\nHave another thread run callable on this loop."},
    {"dispatch_on_thread", dispatch_on_thread, METH_O,
     "dispatch_on_thread(callable)\n--\n\nCall callable on another thread inside a dispatch scope."},
    {"drop_on_thread", drop_on_thread, METH_O,
     "drop_on_thread(obj)\n--\n\nDrop a reference to obj on a thread without the lock."},
    {"deferred_count", deferred_count, METH_NOARGS,
     "deferred_count()\n--\n\nReferences waiting in the deferred-release pool."},
    {"stats", stats, METH_NOARGS, "stats()\n--\n\nBridge counters."},
    {"unless_closed", unless_closed, METH_O,
     "unless_closed(awaitable)\n--\n\nWrap awaitable with this module's closed flag."},
    {"set_closed", set_closed, METH_O, "set_closed(value)\n--\n\nSet this module's closed flag."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_testing(PyObject* module) {
  // Unlike fenwix_control's execution step, this sets up no next-event type and registers no
  // atexit hook.
  if (!init_process_objects() || !init_unless_closed_type()) return -1;
  // This module's own copy of the exception type, for the tests to match.
  PyObject* control_error = control_error_type();
  if (control_error == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "ControlError", control_error) < 0) return -1;
  // PyModule_AddFunctions reads g_methods up to its null-named terminating entry.
  return PyModule_AddFunctions(module, g_methods);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testing)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// m_size 0: this module, too, keeps no per-module state.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_fenwix_control_testing", "", 0, nullptr, g_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace fenwix::py

PyMODINIT_FUNC PyInit__fenwix_control_testing() {
  return PyModuleDef_Init(&fenwix::py::g_module);
}
