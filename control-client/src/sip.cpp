/*
 * SipFacade turns a control connection's event frames into per-channel call streams. A
 * StasisStart, or a reattach after reconnecting, opens a route for its channel and hands a new
 * Call to the call handler as a coroutine on the runtime. Later frames for that channel go to the
 * route's sender, and StasisEnd delivers its event and then removes the route. Frames without a
 * channel go to the app handler. Routes are keyed by channel and also indexed by transport
 * pointer, so SipServer can end one connection's routes. The client ends routes of older
 * generations instead. Dropping a Route ends its stream, which is always done outside
 * routes_mutex_.
 */
#include "fenwix/client/sip.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fenwix/client/log.hpp"
#include "fenwix/client/runtime.hpp"

namespace fenwix {

// sip_kind() is read before anything is moved. The payload's value is then taken and the frame's
// own payload is emptied, so the AppEvent carries the JSON only once.
AppEvent AppEvent::from_frame(EventFrame frame) {
  SipEvent kind = frame.sip_kind();
  Json payload = frame.payload.value();
  frame.payload = JsonText();
  return AppEvent{std::move(frame), std::move(kind), std::move(payload)};
}

std::shared_ptr<SipFacade> SipFacade::create() { return std::shared_ptr<SipFacade>(new SipFacade()); }

void SipFacade::set_handler(CallHandler handler) {
  // An empty handler is stored as null, which dispatch reads as "no handler". `lock` is destroyed
  // before `shared`, so the previous handler is released after the mutex is unlocked.
  auto shared = handler ? std::make_shared<const CallHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex_);
  handler_.swap(shared);
}

void SipFacade::set_app_handler(AppEventHandler handler) {
  auto shared = handler ? std::make_shared<const AppEventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(app_handler_mutex_);
  app_handler_.swap(shared);
}

// Returns null once end_all_routes has closed the table. A second route for a channel already
// routed replaces the first: the old transport's index entry is removed and the new one is added.
// For example, channel c1 opened on transport A and then on B ends A's stream and leaves c1
// indexed only under B.
std::shared_ptr<EventStream> SipFacade::open_route(const std::string& channel,
                                                   TransportPtr transport,
                                                   std::uint64_t generation) {
  auto [stream, sender] = make_event_stream();
  // The route keeps only the transport's raw pointer, as a key for channels_by_transport_. The
  // shared TransportPtr is held by the CallInner.
  Route route{std::move(sender), transport.get(), generation};
  std::optional<Route> replaced;
  {
    std::lock_guard lock(routes_mutex_);
    if (routes_closed_) return nullptr;
    if (auto it = routes_.find(channel); it != routes_.end()) {
      unindex_route(channel, it->second.transport);
      replaced.emplace(std::move(it->second));
      it->second = std::move(route);
    } else {
      routes_.emplace(channel, std::move(route));
    }
    index_route(channel, transport.get());
  }
  // Ending the replaced call's stream happens outside the lock: its waiters
  // are woken right here.
  replaced.reset();
  return stream;
}

void SipFacade::handle_event(EventFrame frame, const TransportPtr& transport,
                             std::uint64_t generation) {
  switch (frame.sip_kind().kind) {
    case SipEventKind::StasisStart: {
      if (!frame.channel) {
        log::warn("control(sip): StasisStart without a channel — dropping");
        return;
      }
      auto stream = open_route(*frame.channel, transport, generation);
      // A null stream means the table is closed, so no Call is built or dispatched.
      if (!stream) return;
      auto inner = std::make_shared<CallInner>();
      inner->channel_id = *frame.channel;
      inner->call_id = std::move(frame.call_id);
      inner->sip_call_id = std::move(frame.sip_call_id);
      inner->app = std::move(frame.app);
      inner->payload = frame.payload.value();
      inner->transport = transport;
      inner->events = std::move(stream);
      inner->reattached = false;
      dispatch(Call(std::move(inner)));
      return;
    }
    case SipEventKind::StasisEnd: {
      if (!frame.channel) return;
      const std::string channel = *frame.channel;
      // The StasisEnd event is sent before the route is removed, so the handler reads it before
      // its stream ends. `removed` is destroyed at return, after the lock block, which ends the
      // stream outside the lock.
      route(channel, CallEvent::from_frame(std::move(frame)));
      std::optional<Route> removed;
      {
        std::lock_guard lock(routes_mutex_);
        if (auto it = routes_.find(channel); it != routes_.end()) {
          unindex_route(channel, it->second.transport);
          removed.emplace(std::move(it->second));
          routes_.erase(it);
        }
      }
      return;
    }
    default:
      // Frames with no channel can only be application events.
      if (!frame.channel) return deliver_app_event(std::move(frame));
      const std::string channel = *frame.channel;
      // route() drops an event for a channel that has no route.
      route(channel, CallEvent::from_frame(std::move(frame)));
  }
}

void SipFacade::reattach(const ChannelSnapshot& snapshot, const TransportPtr& transport,
                         std::uint64_t generation) {
  // Builds the same Call as StasisStart, but with `reattached` set and the payload rebuilt from
  // the snapshot. No app name is set here.
  auto stream = open_route(snapshot.channel, transport, generation);
  if (!stream) return;
  auto inner = std::make_shared<CallInner>();
  inner->channel_id = snapshot.channel;
  inner->call_id = snapshot.call_id;
  inner->sip_call_id = snapshot.sip_call_id;
  inner->payload = snapshot.to_json();
  inner->transport = transport;
  inner->events = std::move(stream);
  inner->reattached = true;
  dispatch(Call(std::move(inner)));
}

void SipFacade::route(const std::string& channel, CallEvent event) {
  std::lock_guard lock(routes_mutex_);
  // Sending under routes_mutex_ keeps a route from being removed and ended while an event is being
  // sent into it.
  if (auto it = routes_.find(channel); it != routes_.end()) it->second.sender.send(std::move(event));
}

void SipFacade::deliver_app_event(EventFrame frame) {
  std::lock_guard lock(app_handler_mutex_);
  // The handler runs with app_handler_mutex_ held, so set_app_handler waits until the call
  // returns.
  if (app_handler_) {
    auto handler = app_handler_;
    (*handler)(AppEvent::from_frame(std::move(frame)));
    return;
  }
  // `frame` was not moved on this path, so its event name is still readable.
  log::debug("control(sip): no app event handler — dropped", {{"event", frame.event}});
}

void SipFacade::dispatch(Call call) {
  std::lock_guard lock(handler_mutex_);
  if (!handler_) {
    log::debug("control(sip): no handler/stream — call dropped", {{"channel", call.channel_id()}});
    return;
  }
  // The coroutine holds its own copy of the handler pointer, so set_handler during a running call
  // does not affect it. The handler runs on the runtime, not on the thread that read the frame. An
  // error outcome is only logged.
  asio::co_spawn(
      runtime(),
      [handler = handler_, call = std::move(call)]() -> asio::awaitable<void> {
        auto outcome = co_await (*handler)(call);
        if (!outcome)
          log::warn("control(sip): call handler returned an error",
                    {{"error", to_string(outcome.error())}});
      },
      asio::detached);
}

// The predicate runs under routes_mutex_ for each route. Matches are unindexed and moved into
// `ended`, and erase returns the next iterator, so removal is safe during the walk.
void SipFacade::end_routes_if(const std::function<bool(const Route&)>& predicate) {
  std::vector<Route> ended;
  {
    std::lock_guard lock(routes_mutex_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      if (predicate(it->second)) {
        unindex_route(it->first, it->second.transport);
        ended.push_back(std::move(it->second));
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `ended` goes out of scope here, outside the lock, ending each stream.
}

void SipFacade::end_routes_before(std::uint64_t generation) {
  // Ends routes opened under earlier connection generations. With generation 3, routes from
  // generations 1 and 2 end and routes from 3 stay.
  end_routes_if([generation](const Route& r) { return r.generation < generation; });
}

// Uses the index rather than scanning every route. The transport's whole index entry is erased
// after the loop, so no per-route unindex is needed.
void SipFacade::end_routes_of(const TransportPtr& transport) {
  std::vector<Route> ended;
  {
    std::lock_guard lock(routes_mutex_);
    auto found = channels_by_transport_.find(transport.get());
    if (found == channels_by_transport_.end()) return;
    for (const auto& channel : found->second) {
      if (auto it = routes_.find(channel); it != routes_.end()) {
        ended.push_back(std::move(it->second));
        routes_.erase(it);
      }
    }
    channels_by_transport_.erase(found);
  }
  // As in end_routes_if: the streams end here, outside the lock.
}

void SipFacade::index_route(const std::string& channel, const CommandTransport* transport) {
  // operator[] creates the channel set the first time a transport is seen.
  channels_by_transport_[transport].insert(channel);
}

void SipFacade::unindex_route(const std::string& channel, const CommandTransport* transport) {
  auto found = channels_by_transport_.find(transport);
  if (found == channels_by_transport_.end()) return;
  found->second.erase(channel);
  // An emptied set is erased, so a transport with no routes leaves no key behind.
  if (found->second.empty()) channels_by_transport_.erase(found);
}

// Closing the table under its lock is what makes this final: an event being
// handled on a reader at this very moment either opened its route before
// (and is ended here) or finds the table closed.
void SipFacade::end_all_routes() {
  {
    std::lock_guard lock(routes_mutex_);
    // routes_closed_ is never reset here: every later open_route returns null.
    routes_closed_ = true;
  }
  end_routes_if([](const Route&) { return true; });
}

std::size_t SipFacade::route_count() const {
  std::lock_guard lock(routes_mutex_);
  return routes_.size();
}

// --- SipClient ----------------------------------------------------------------

SipClient::SipClient(ControlClient client, FacadePtr facade, TransportPtr commander)
    : client_(std::move(client)), facade_(std::move(facade)), commander_(std::move(commander)) {}

// The facade is shared by the callback and the returned SipClient.
SipClient SipClient::wrap(ControlClient client) {
  auto facade = SipFacade::create();
  auto commander = client.commander();
  // The callback lives in the client's own state, so it must not own the
  // commander (which owns the client): that cycle would keep the client
  // alive for ever.
  client.install_event_callback(
      [facade, weak = std::weak_ptr<CommandTransport>(commander)](ClientEvent event) {
        // Once the commander is gone, events are ignored.
        auto commander = weak.lock();
        if (!commander) return;
        // Event frames go to handle_event and reattach snapshots to reattach. Any other
        // alternative ends the routes of earlier generations.
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, client_event::Event>)
                facade->handle_event(std::move(e.frame), commander, e.generation);
              else if constexpr (std::is_same_v<E, client_event::Reattached>)
                facade->reattach(e.snapshot, commander, e.generation);
              else
                facade->end_routes_before(e.generation);
            },
            event);
      });
  return SipClient(std::move(client), std::move(facade), std::move(commander));
}

SipClient SipClient::create(ClientConfig config) {
  return wrap(ControlClient::create(std::move(config)));
}

asio::awaitable<Result<SipClient>> SipClient::connect(ClientConfig config,
                                                       std::function<void(const FacadePtr&)> prepare) {
  // The facade and its handlers are in place before hello goes out, so a
  // call the switch hands over right after hello is not dropped.
  auto sip = create(std::move(config));
  // prepare receives the facade, so handlers can be installed before the first connection.
  if (prepare) prepare(sip.facade());
  auto connected = co_await sip.connect_first();
  // On failure the SipClient built here is dropped and only the error is returned.
  if (!connected) co_return fail(std::move(connected.error()));
  co_return sip;
}

void SipClient::command(std::optional<std::string> module, std::string_view verb, Json target,
                        Json args, ReplyHandler done) const {
  client_.command(std::move(module), verb, std::move(target), std::move(args), std::move(done));
}

void SipClient::shutdown() const {
  client_.shutdown();
  // end_all_routes runs after the client's shutdown and closes the table, so a frame arriving late
  // opens no new route.
  facade_->end_all_routes();
}

// --- SipServer ----------------------------------------------------------------

SipServer::SipServer(std::shared_ptr<ControlServer> server, FacadePtr facade)
    : server_(std::move(server)), facade_(std::move(facade)) {}

Result<SipServer> SipServer::bind(ServerConfig config) {
  auto server = ControlServer::bind(std::move(config));
  if (!server) return fail(std::move(server.error()));
  auto facade = SipFacade::create();
  (*server)->on_connection_event([facade](EventFrame frame, TransportPtr transport) {
    // No generation is passed here. Server-side routes are ended per transport, by
    // on_connection_closed.
    facade->handle_event(std::move(frame), transport);
  });
  (*server)->on_connection_closed(
      [facade](const TransportPtr& transport) { facade->end_routes_of(transport); });
  return SipServer(std::move(*server), std::move(facade));
}

}  // namespace fenwix
