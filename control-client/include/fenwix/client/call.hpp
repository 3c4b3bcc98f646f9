// The library's handle on one parked call: its identity, its event stream and
// the means to send verbs addressed to its channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fenwix/client/headers.hpp"
#include "fenwix/client/transport.hpp"
#include "fenwix/proto/events.hpp"
#include "fenwix/proto/frames.hpp"

namespace fenwix {

// One event of a call.
// An event of a call, as its stream queues it: one string at most (the
// payload's text) is made on the connection's thread and handed on to the
// reader, so queueing and reading an event moves no allocations between
// threads beyond that one.
struct CallEvent {
  SipEvent kind;     // what "event" named
  JsonText payload;  // as received; empty when there was none

  static CallEvent from_frame(EventFrame frame);
  // The "event" member as received.
  std::string_view name() const { return kind.name(); }
};

// The verbs of module "sip", in wire order.
enum class SipVerb : std::uint8_t {
  Originate, Answer, Ring, Progress, Reject, Hangup, Drop, Refer, AcceptRefer, RejectRefer,
  CompleteRefer, Bridge, Unbridge, ReplacePeer, Route, Dial, CancelDial, SetHeader,
  RemoveHeader, GetHeader, Play, Stop, Dtmf, Hold, Unhold, StreamStart, StreamStop,
  RecordStart, RecordStop,
};
inline constexpr std::size_t kSipVerbCount = 29;
std::string_view wire_name(SipVerb verb);

// The receiving end of a call's unbounded event queue. Thread-safe.
//
// An event leaves the queue only when a reader takes it. A reader that finds
// nothing it may take queues up, and is woken when its turn comes: when an
// event (or the end of the stream) is there for it. Readers are woken in the
// order they queued, one per event, and a woken reader then takes its event
// itself, whenever it gets to run: the n-th reader in the queue gets the
// n-th event. A reader that gives up, woken or not, has taken nothing, and
// its turn passes to the next reader. So a reader may be abandoned at any
// moment without an event being lost or overtaken.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  using ReaderId = std::uint64_t;
  // Tells a queued reader that its turn has come. Runs at most once, without
  // the stream's lock, on the thread that made the event available or inside
  // `read_or_wait` / `withdraw`; it must be quick and must not call back
  // into the stream.
  using Wake = std::move_only_function<void()>;

  // What a read found.
  struct Read {
    bool ready = false;              // false: nothing for this reader yet
    std::optional<CallEvent> event;  // when ready: the event, or nullopt at the end
  };

  // Takes the next event (or the end) when one is there and no reader queued
  // earlier is waiting; never queues.
  Read try_read();
  // The same; otherwise queues the reader, names it in `id` and returns not
  // ready: `wake` runs when its turn has come.
  Read read_or_wait(Wake wake, ReaderId& id);
  // A queued reader takes what its turn brought and leaves the queue; not
  // ready (and still queued) while its turn has not come.
  Read take(ReaderId id);
  // A queued reader gives up: it leaves the queue having taken nothing, and
  // a turn it had been given passes to the next reader. Unknown ids (a reader
  // that already took its event) are ignored.
  void withdraw(ReaderId id);

  // The coroutine form: the next event, or nullopt at the end. Cancelling it
  // takes nothing.
  boost::asio::awaitable<std::optional<CallEvent>> next();

  std::size_t buffered() const;

  // The sending side, used only by the call model's routing table.
  void push(CallEvent event);
  void end();  // no more events; readers get nullopt once the queue is drained
  bool ended() const;

 private:
  struct Reader {
    ReaderId id;
    Wake wake;
    bool woken = false;
  };
  // Under the lock: whether the next event (or the end) may be taken by a
  // reader that is not queued, and taking it.
  bool readable() const { return !events_.empty() || ended_; }
  Read take_next();
  // Wakes readers while there are events (or the end) for them.
  void serve(std::unique_lock<std::mutex> lock);

  mutable std::mutex mutex_;
  std::deque<CallEvent> events_;
  // Queued readers, in order. The woken ones are always its first `woken_`,
  // and each of them has an event (or the end) set aside: woken_ never
  // exceeds events_.size() unless the stream has ended.
  std::deque<Reader> readers_;
  std::size_t woken_ = 0;
  ReaderId next_reader_ = 1;
  bool ended_ = false;
};

// The sending end kept in the routing table. It does not keep the stream
// alive: once every call handle is gone, events routed to it are dropped.
// Destroying the sender ends the stream.
class EventSender {
 public:
  explicit EventSender(std::weak_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  void send(CallEvent event) const;

 private:
  void close();
  std::weak_ptr<EventStream> stream_;
};

// A new stream and its sending end.
std::pair<std::shared_ptr<EventStream>, EventSender> make_event_stream();

struct CallInner {
  std::string channel_id;
  std::optional<std::string> call_id;
  std::optional<std::string> sip_call_id;
  std::optional<std::string> app;
  Json payload;
  TransportPtr transport;
  std::shared_ptr<EventStream> events;
  bool reattached = false;
};

// A cheap, cloneable handle: clones share the stream and the transport.
class Call {
 public:
  Call() = default;
  explicit Call(std::shared_ptr<const CallInner> inner) : inner_(std::move(inner)) {}

  const std::string& channel_id() const { return inner_->channel_id; }
  const std::optional<std::string>& call_id() const { return inner_->call_id; }
  const std::optional<std::string>& sip_call_id() const { return inner_->sip_call_id; }
  const std::optional<std::string>& app() const { return inner_->app; }
  const Json& payload() const { return inner_->payload; }
  bool is_reattached() const { return inner_->reattached; }
  const TransportPtr& transport() const { return inner_->transport; }
  const std::shared_ptr<EventStream>& events() const { return inner_->events; }

  // {"channel": channel id}: the target of every verb addressed to the call.
  Json target() const;

  // Sends `verb` with module "sip" and this call's target.
  void sip(SipVerb verb, Json args, ReplyHandler done) const;
  // The same with the verb text given by the caller.
  void command(std::string_view verb, Json args, ReplyHandler done) const;
  // "get_var" / "set_var", sent without a module.
  void get_var(std::string key, ReplyHandler done) const;
  void set_var(std::string key, std::string value, ReplyHandler done) const;

  boost::asio::awaitable<Result<Json>> sip(SipVerb verb, Json args) const;
  boost::asio::awaitable<std::optional<CallEvent>> next_event() const { return inner_->events->next(); }

  explicit operator bool() const { return inner_ != nullptr; }

 private:
  std::shared_ptr<const CallInner> inner_;
};

}  // namespace fenwix
