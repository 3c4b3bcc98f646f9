// The outbound client: the connection attempt with its hello exchange, and
// the supervision loop that carries out what `Supervision` decides.
#include "fenwix/client/client.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fenwix/client/log.hpp"
#include "fenwix/client/quote.hpp"
#include "fenwix/client/runtime.hpp"
#include "client_request.hpp"
#include "deadline.hpp"
#include "session_io.hpp"
#include "socket_options.hpp"
#include "supervision.hpp"

namespace fenwix {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ControlError websocket_error(std::string text) { return {error::WebSocket{std::move(text)}}; }

// `deadline` is the one the attempt ran under, named when it was missed.
ControlError transport_error(const boost::system::error_code& ec,
                             std::chrono::nanoseconds deadline) {
  if (ec == beast::error::timeout)
    return websocket_error("timed out connecting to the switch after " +
                           format_duration(deadline));
  return websocket_error(ec.message());
}

// A peer that hangs up during the upgrade has closed the connection like any
// other hang-up; a refusal keeps its HTTP status, which supervision decides on.
ControlError upgrade_error(const boost::system::error_code& ec,
                           const http::response<http::string_body>& res,
                           std::chrono::nanoseconds deadline) {
  if (ec == websocket::error::upgrade_declined)
    return {error::HandshakeRejected{static_cast<std::uint16_t>(res.result_int())}};
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == http::error::end_of_stream)
    return closed_error();
  return transport_error(ec, deadline);
}

}  // namespace

namespace detail {

class ClientShared : public std::enable_shared_from_this<ClientShared> {
 public:
  explicit ClientShared(ClientConfig config) : config_(std::move(config)) {}

  const ClientConfig& config() const { return config_; }

  SessionPtr current_session() const {
    std::lock_guard lock(current_mutex_);
    return current_;
  }

  std::uint64_t generation() const {
    std::lock_guard lock(current_mutex_);
    return generation_;
  }

  // Stores the session of a successful attempt, unless the client has been
  // shut down meanwhile: then the session is closed and false returned.
  bool adopt(const SessionPtr& session, std::uint64_t generation) {
    {
      std::lock_guard lock(current_mutex_);
      // shutdown() sets the flag before it takes the lock, so seeing it clear
      // here means shutdown() will find this session in the slot.
      if (!shutting_down_.load()) {
        current_ = session;
        generation_ = generation;
        return true;
      }
    }
    close_session(session);
    return false;
  }

  void clear_current(const SessionPtr& session) {
    std::lock_guard lock(current_mutex_);
    if (current_ == session) current_.reset();
  }

  // The replaced callback is released outside the lock.
  void install_event_callback(EventCallback callback) {
    auto installed = callback ? std::make_shared<const EventCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(callback_mutex_);
    callback_.swap(installed);
  }

  // Deliveries are serialised by a lock of their own, held while the callback
  // runs, so they never overlap; the callback is only copied under its lock,
  // so that installing or dropping one never waits for a delivery (and a
  // shutdown from inside a callback does not deadlock).
  void emit(ClientEvent event) {
    std::lock_guard delivering(delivery_mutex_);
    std::shared_ptr<const EventCallback> callback;
    {
      std::lock_guard lock(callback_mutex_);
      callback = callback_;
    }
    if (callback) (*callback)(std::move(event));
  }

  EventSink session_event_sink(std::uint64_t generation) {
    return std::make_shared<std::function<void(EventFrame, const SessionPtr&)>>(
        [self = shared_from_this(), generation](EventFrame frame, const SessionPtr&) {
          self->emit(client_event::Event{std::move(frame), generation});
        });
  }

  void shutdown() {
    shutting_down_.store(true);
    shutdown_event_.set();
    SessionPtr session;
    {
      std::lock_guard lock(current_mutex_);
      session = std::move(current_);
    }
    if (session) close_session(session);
    // Nothing can be delivered any more: closed sessions hand on no events and
    // the loop re-attaches nothing after a shutdown. Letting go of the
    // callback also breaks the cycle that a call model holding its calls
    // would make (callback -> facade -> handler -> calls -> commander -> this).
    install_event_callback(nullptr);
  }

  bool shutting_down() const { return shutting_down_.load(); }

  void send(std::optional<std::string> module, std::string_view verb, Json target, Json args,
            ReplyHandler done) {
    auto session = current_session();
    if (!session) return done(fail(closed_error()));
    session->send(std::move(module), verb, std::move(target), std::move(args), std::move(done));
  }

  // One connection attempt (connect, TLS, upgrade, hello). A shutdown ends it
  // at once, wherever it stands, with the closed error; a session it had
  // opened is closed.
  asio::awaitable<Result<SessionPtr>> attempt(std::uint64_t generation);
  asio::awaitable<Result<void>> run();

 private:
  static void close_session(const SessionPtr& session) {
    session->stop_writer();
    session->mark_closed();
  }

  template <class Ws>
  asio::awaitable<Result<SessionPtr>> upgrade_and_hello(std::shared_ptr<Ws> ws,
                                                        const ClientRequest& req,
                                                        std::chrono::nanoseconds deadline,
                                                        std::uint64_t generation);
  asio::awaitable<Result<SessionPtr>> connect_and_handshake(std::uint64_t generation);
  asio::awaitable<void> resync_and_reattach(const SessionPtr& session, std::uint64_t generation);

  // The session supervision looks after.
  struct Supervised {
    SessionPtr session;
    std::uint64_t generation = 0;
  };
  // The actions of the supervision loop; each reports what came of it. A
  // shutdown noticed on the way is reported in preference to anything else.
  asio::awaitable<SupervisionEvent> connect_unless_live(Supervised& live);
  asio::awaitable<SupervisionEvent> back_off(const supervision::BackOff& backoff);
  asio::awaitable<SupervisionEvent> watch(const SessionPtr& session);

  std::shared_ptr<asio::ssl::context> tls_context();

  const ClientConfig config_;
  const IdCounter next_id_ = make_id_counter();

  mutable std::mutex current_mutex_;
  SessionPtr current_;
  std::uint64_t generation_ = 0;

  std::mutex delivery_mutex_;
  std::mutex callback_mutex_;
  std::shared_ptr<const EventCallback> callback_;

  AsyncEvent shutdown_event_;
  std::atomic<bool> shutting_down_{false};

  std::mutex tls_mutex_;
  std::shared_ptr<asio::ssl::context> tls_;
};

std::shared_ptr<asio::ssl::context> ClientShared::tls_context() {
  std::lock_guard lock(tls_mutex_);
  if (!tls_) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (!config_.extra_ca_pem.empty()) {
      boost::system::error_code ec;
      ctx->add_certificate_authority(asio::buffer(config_.extra_ca_pem), ec);
    }
    tls_ = std::move(ctx);
  }
  return tls_;
}

template <class Ws>
asio::awaitable<Result<SessionPtr>> ClientShared::upgrade_and_hello(
    std::shared_ptr<Ws> ws, const ClientRequest& req, std::chrono::nanoseconds deadline,
    std::uint64_t generation) {
  ws->set_option(websocket::stream_base::decorator(
      [authorization = req.authorization](websocket::request_type& r) {
    r.set(http::field::authorization, authorization);
    r.set(http::field::sec_websocket_protocol, kSubprotocol);
    r.set(http::field::user_agent, "fenwix-control");
  }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, host_header(req), req.target, kTuple);
  if (ec) co_return fail(upgrade_error(ec, res, deadline));
  if (res[http::field::sec_websocket_protocol] != kSubprotocol)
    co_return fail(websocket_error("the switch did not select the subprotocol " +
                                   quote(kSubprotocol)));
  beast::get_lowest_layer(*ws).expires_never();

  auto session =
      detail::spawn_session(ws, next_id_, config_.reply_timeout, session_event_sink(generation));
  // The session's reader keeps the connection open: it is closed on every
  // way out but success, a hello that failed or an attempt stopped while it
  // waited for the reply (the wait then throws).
  struct CloseUnlessKept {
    SessionPtr session;
    ~CloseUnlessKept() {
      if (session) close_session(session);
    }
  } unless_kept{session};
  auto reply = co_await session->send_command(
      std::nullopt, "hello", nullptr, hello_args(config_.app, config_.protocol));
  auto hello = [&]() -> Result<HelloResult> {
    if (!reply) return fail(std::move(reply.error()));
    auto parsed = HelloResult::from_json(*reply);
    if (!parsed) return fail({error::Handshake{"bad hello reply: " + parsed.error()}});
    if (parsed->subprotocol != kSubprotocol)
      return fail({error::Handshake{"server negotiated subprotocol " + quote(parsed->subprotocol) +
                                    ", expected " + quote(kSubprotocol)}});
    return std::move(*parsed);
  }();
  // A connection whose hello failed is of no use: it is closed at once rather
  // than left delivering events until the switch hangs up.
  if (!hello) co_return fail(std::move(hello.error()));
  log::info("control: handshake complete",
            {{"app", config_.app}, {"protocol", std::to_string(hello->protocol)}});
  unless_kept.session.reset();
  co_return session;
}

asio::awaitable<Result<SessionPtr>> ClientShared::connect_and_handshake(std::uint64_t generation) {
  auto req = build_client_request(config_.url, config_.token);
  if (!req) co_return fail(std::move(req.error()));
  if (req->scheme != "ws" && req->scheme != "wss")
    co_return fail(websocket_error("URL error: unsupported URL scheme " + quote(req->scheme) +
                                   " (expected ws or wss)"));

  // A connection's io_context is run by one thread only, which serialises
  // its handlers without a strand (and without a strand's reference count
  // on every handler).
  auto executor = runtime_for_connection().get_executor();
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(req->host, req->port, kTuple);
  if (rec) co_return fail(websocket_error(rec.message()));

  beast::tcp_stream stream(executor);
  const auto deadline = detail::upgrade_deadline();
  stream.expires_after(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) co_return fail(transport_error(cec, deadline));
  detail::detect_vanished_peer(stream.socket());
  stream.socket().set_option(tcp::no_delay(true));

  if (req->scheme == "ws") {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    co_return co_await upgrade_and_hello(ws, *req, deadline, generation);
  }

  auto ws = std::make_shared<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(
      std::move(stream), *tls_context());
  auto& tls = ws->next_layer();
  // Server name indication for host names; an address literal is not sent.
  boost::system::error_code not_an_address;
  asio::ip::make_address(req->host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), req->host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(req->host));
  auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tec) co_return fail(transport_error(tec, deadline));
  co_return co_await upgrade_and_hello(ws, *req, deadline, generation);
}

asio::awaitable<Result<SessionPtr>> ClientShared::attempt(std::uint64_t generation) {
  if (shutting_down()) co_return fail(closed_error());
  auto executor = co_await asio::this_coro::executor;
  // Raced against the shutdown; whichever ends first cancels the other.
  auto [order, attempt_error, session, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, connect_and_handshake(generation), asio::deferred),
          asio::co_spawn(executor, shutdown_event_.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)stop_error;
  if (order[0] == 0) {
    if (attempt_error) std::rethrow_exception(attempt_error);
    co_return std::move(session);
  }
  // An attempt that had just got its session when the shutdown won still
  // holds it, open.
  if (!attempt_error && session) close_session(*session);
  co_return fail(closed_error());
}

asio::awaitable<void> ClientShared::resync_and_reattach(const SessionPtr& session,
                                                        std::uint64_t generation) {
  auto reply = co_await session->send_command(std::nullopt, "resync", nullptr, nullptr);
  if (!reply) {
    log::warn("control: resync after reconnect failed", {{"error", to_string(reply.error())}});
    co_return;
  }
  auto result = ResyncResult::from_json(*reply);
  if (!result) {
    log::warn("control: resync result unparseable", {{"error", result.error()}});
    co_return;
  }
  for (auto& snapshot : result->channels)
    emit(client_event::Reattached{std::move(snapshot), generation});
  emit(client_event::Resynced{generation});
  if (!result->channels.empty())
    log::info("control: reattached channels after reconnect",
              {{"count", std::to_string(result->channels.size())}});
}

asio::awaitable<SupervisionEvent> ClientShared::connect_unless_live(Supervised& live) {
  SessionPtr current = current_session();
  if (current && !current->is_closed()) {
    live.session = std::move(current);
    co_return supervision::SessionFound{};
  }
  if (shutting_down()) co_return supervision::ShutdownRequested{};
  const std::uint64_t next_generation = generation() + 1;
  auto attempt = co_await this->attempt(next_generation);
  if (!attempt) {
    if (shutting_down()) co_return supervision::ShutdownRequested{};
    co_return supervision::AttemptFailed{std::move(attempt.error())};
  }
  if (!adopt(*attempt, next_generation)) co_return supervision::ShutdownRequested{};
  live = {std::move(*attempt), next_generation};
  co_return supervision::AttemptSucceeded{};
}

asio::awaitable<SupervisionEvent> ClientShared::back_off(const supervision::BackOff& backoff) {
  log::warn("control: reconnect failed — backing off", {{"error", to_string(backoff.error)}});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(backoff.delay);
  co_await (timer.async_wait(asio::use_awaitable) || shutdown_event_.wait());
  if (shutting_down()) co_return supervision::ShutdownRequested{};
  co_return supervision::BackoffElapsed{};
}

asio::awaitable<SupervisionEvent> ClientShared::watch(const SessionPtr& session) {
  co_await (session->wait_closed() || shutdown_event_.wait());
  if (shutting_down()) co_return supervision::ShutdownRequested{};
  co_return supervision::ConnectionLost{};
}

asio::awaitable<Result<void>> ClientShared::run() {
  Supervision policy(config_.reconnect_backoff);
  Supervised live;
  SupervisionAction action = policy.start();
  for (;;) {
    SupervisionEvent event;
    if (auto* stop = std::get_if<supervision::Stop>(&action)) {
      co_return std::move(stop->outcome);
    } else if (std::holds_alternative<supervision::Watch>(action)) {
      event = co_await watch(live.session);
    } else if (auto* backoff = std::get_if<supervision::BackOff>(&action)) {
      event = co_await back_off(*backoff);
    } else if (std::holds_alternative<supervision::Resync>(action)) {
      co_await resync_and_reattach(live.session, live.generation);
      event = supervision::ResyncFinished{};
    } else {  // Connect or Reconnect
      if (std::holds_alternative<supervision::Reconnect>(action)) {
        log::warn("control: connection closed — reconnecting");
        clear_current(live.session);
        live = {};
      }
      event = co_await connect_unless_live(live);
    }
    action = policy.on(std::move(event));
  }
}

}  // namespace detail

namespace {

// Sends each command on whichever session is live when it is issued.
class ClientCommander final : public CommandTransport {
 public:
  explicit ClientCommander(ControlClient client) : client_(std::move(client)) {}
  void send(std::optional<std::string> module, std::string_view verb, Json target, Json args,
            ReplyHandler done) override {
    client_.command(std::move(module), verb, std::move(target), std::move(args), std::move(done));
  }

 private:
  ControlClient client_;
};

}  // namespace

ControlClient::ControlClient(std::shared_ptr<detail::ClientShared> shared)
    : shared_(std::move(shared)),
      // When the last handle goes, nobody can use the connection any more.
      keeper_(nullptr, [weak = std::weak_ptr(shared_)](void*) {
        if (auto shared = weak.lock()) shared->shutdown();
      }) {}

ControlClient ControlClient::create(ClientConfig config) {
  return ControlClient(std::make_shared<detail::ClientShared>(std::move(config)));
}

namespace {

asio::awaitable<Result<void>> first_connection(std::shared_ptr<detail::ClientShared> shared) {
  auto session = co_await shared->attempt(1);
  if (!session) co_return fail(std::move(session.error()));
  if (!shared->adopt(*session, 1)) co_return fail(closed_error());
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> ControlClient::connect_first() const {
  return first_connection(shared_);
}

asio::awaitable<Result<ControlClient>> ControlClient::connect(ClientConfig config) {
  auto client = create(std::move(config));
  auto connected = co_await client.connect_first();
  if (!connected) co_return fail(std::move(connected.error()));
  co_return client;
}

namespace {

asio::awaitable<Result<void>> supervise(std::shared_ptr<detail::ClientShared> shared) {
  co_return co_await shared->run();
}

}  // namespace

// Not a coroutine itself: a coroutine body starts only when first resumed,
// by which time this handle may be gone, so the loop takes its reference to
// the state here. It holds the state, not a handle: the handles' keeper must
// still shut the client down, and so end this loop, when the last one goes.
asio::awaitable<Result<void>> ControlClient::run() const { return supervise(shared_); }

void ControlClient::shutdown() const { shared_->shutdown(); }
bool ControlClient::is_shut_down() const { return shared_->shutting_down(); }

TransportPtr ControlClient::commander() const { return std::make_shared<ClientCommander>(*this); }

void ControlClient::command(std::optional<std::string> module, std::string_view verb, Json target,
                            Json args, ReplyHandler done) const {
  shared_->send(std::move(module), verb, std::move(target), std::move(args), std::move(done));
}

void ControlClient::install_event_callback(EventCallback callback) const {
  shared_->install_event_callback(std::move(callback));
}

SessionPtr ControlClient::current_session() const { return shared_->current_session(); }
std::uint64_t ControlClient::generation() const { return shared_->generation(); }
const ClientConfig& ControlClient::config() const { return shared_->config(); }

}  // namespace fenwix
