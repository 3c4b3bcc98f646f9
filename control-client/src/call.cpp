/*
 * Turns pushed event frames into queued call events, maps verbs to their wire text and sends a
 * call's commands. EventStream keeps its events and its queued readers under one mutex: push, end
 * and withdraw call serve, which marks readers woken in queue order and runs their wake callbacks
 * outside the lock, and each woken reader then calls take to remove the event at its own position.
 * EventSender holds only a weak reference, so events sent after every handle is gone are dropped,
 * and closing it ends the stream. Every Call command addresses the channel through target() and
 * goes out on the call's transport.
 */
#include "fenwix/client/call.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "fenwix/client/runtime.hpp"

namespace fenwix {

// Braced initialization evaluates left to right, so the kind is read from the frame before its
// payload is moved out.
CallEvent CallEvent::from_frame(EventFrame frame) {
  return CallEvent{frame.sip_kind(), std::move(frame.payload)};
}

std::string_view wire_name(SipVerb verb) {
  static constexpr std::array<std::string_view, kSipVerbCount> names = {
      "originate",    "answer",      "ring",           "progress",      "reject",
      "hangup",       "drop",        "refer",          "accept_refer",  "reject_refer",
      "complete_refer", "bridge",    "unbridge",       "replace_peer",  "route",
      "dial",         "cancel_dial", "set_header",     "remove_header", "get_header",
      "play",         "stop",        "dtmf",           "hold",          "unhold",
      "stream_start", "stream_stop", "record_start",   "record_stop"};
  // Indexed by enumerator value, so the array must follow the enum's declaration order: Originate
  // (0) gives "originate", RecordStop (28) gives "record_stop".
  return names[static_cast<std::size_t>(verb)];
}

Json headers_to_json(const HeaderPairs& pairs) {
  Json object = Json::object();
  // A name that appears twice keeps its last value.
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

// Only an object holding a string under "value" yields text; any other reply shape gives nullopt.
std::optional<std::string> string_value(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("value");
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// --- EventStream ------------------------------------------------------------

EventStream::Read EventStream::take_next() {
  // Called only when readable(), so an empty queue here means the stream has ended and the read
  // reports the end as nullopt.
  Read read{.ready = true};
  if (!events_.empty()) {
    read.event = std::move(events_.front());
    events_.pop_front();
  }
  return read;
}

EventStream::Read EventStream::try_read() {
  std::lock_guard lock(mutex_);
  // Queued readers come first: even with events buffered, a reader that is not queued may not
  // overtake them.
  if (!readers_.empty() || !readable()) return {};
  return take_next();
}

EventStream::Read EventStream::read_or_wait(Wake wake, ReaderId& id) {
  std::unique_lock lock(mutex_);
  if (readers_.empty() && readable()) return take_next();
  id = next_reader_++;
  readers_.push_back(Reader{id, std::move(wake)});
  // serve may wake the new reader at once, running its wake inside this call, if an event or the
  // end is already there for it; the caller still gets "not ready" and must call take.
  serve(std::move(lock));
  return {};
}

// The i-th woken reader's event is the i-th queued one, whichever of them
// runs first: readers get events in the order they queued, also when they
// run on several threads.
EventStream::Read EventStream::take(ReaderId id) {
  std::lock_guard lock(mutex_);
  // Woken reader i owns events_[i]. With two woken readers, if the second takes first it gets
  // events_[1], and the first, now at index 0, later gets events_[0].
  for (std::size_t i = 0; i < woken_; ++i) {
    if (readers_[i].id != id) continue;
    readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(i));
    --woken_;
    Read read{.ready = true};
    // After end, woken readers beyond the buffered events get nullopt.
    if (i < events_.size()) {  // else the stream has ended
      const auto at = events_.begin() + static_cast<std::ptrdiff_t>(i);
      read.event = std::move(*at);
      events_.erase(at);
    }
    return read;
  }
  // Not woken yet, or the id is no longer queued.
  return {};
}

void EventStream::withdraw(ReaderId id) {
  Wake unused;  // destroyed outside the lock
  std::unique_lock lock(mutex_);
  for (auto it = readers_.begin(); it != readers_.end(); ++it) {
    if (it->id != id) continue;
    // Its set-aside event goes back into the pool; serve below hands that turn to the next reader.
    if (it->woken) --woken_;
    unused = std::move(it->wake);
    readers_.erase(it);
    serve(std::move(lock));
    return;
  }
}

// Wakes are run one at a time without the lock, so that a wake may hand its
// reader to another thread that takes or withdraws at once.
void EventStream::serve(std::unique_lock<std::mutex> lock) {
  // Before the end, readers are woken only while events remain: three readers and one event wake
  // only the first. After the end every queued reader is woken.
  while (woken_ < readers_.size() && (ended_ || woken_ < events_.size())) {
    Reader& reader = readers_[woken_++];
    reader.woken = true;
    Wake wake = std::move(reader.wake);
    lock.unlock();
    if (wake) wake();
    lock.lock();
  }
}

void EventStream::push(CallEvent event) {
  std::unique_lock lock(mutex_);
  // Events pushed after the end are dropped.
  if (ended_) return;
  events_.push_back(std::move(event));
  serve(std::move(lock));
}

void EventStream::end() {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  serve(std::move(lock));
}

bool EventStream::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t EventStream::buffered() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

asio::awaitable<std::optional<CallEvent>> EventStream::next() {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto self = shared_from_this();
  // Capacity 1 lets the wake's try_send succeed even when it runs before this coroutine starts
  // waiting, so the signal is kept.
  auto woken = std::make_shared<Signal>(runtime_executor(), 1);
  ReaderId id = 0;
  Read read = read_or_wait([woken] { woken->try_send(boost::system::error_code{}); }, id);
  if (read.ready) co_return std::move(read.event);
  // Leaving by cancellation (an exception out of the wait) takes nothing.
  struct Withdraw {
    EventStream* stream;
    ReaderId id;
    bool armed = true;
    // Runs when the wait is left by an exception, so a turn already given passes to the next
    // reader.
    ~Withdraw() {
      if (armed) stream->withdraw(id);
    }
  } withdraw{this, id};
  for (;;) {
    auto [ec] = co_await woken->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    read = take(id);
    if (read.ready) {
      withdraw.armed = false;
      co_return std::move(read.event);
    }
  }
}

// --- EventSender ------------------------------------------------------------

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    // Ends the stream this sender held before taking over the other's.
    close();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

EventSender::~EventSender() { close(); }

void EventSender::send(CallEvent event) const {
  if (auto stream = stream_.lock()) stream->push(std::move(event));
}

void EventSender::close() {
  if (auto stream = stream_.lock()) stream->end();
  // Reset so later closes do nothing.
  stream_.reset();
}

std::pair<std::shared_ptr<EventStream>, EventSender> make_event_stream() {
  auto stream = std::make_shared<EventStream>();
  // Only the returned shared_ptr keeps the stream alive.
  EventSender sender{std::weak_ptr<EventStream>(stream)};
  return {std::move(stream), std::move(sender)};
}

// --- Call ---------------------------------------------------------------------

// Built member by member: the initializer-list form costs several times as
// much, and every command of a call builds its target.
Json Call::target() const {
  Json target = Json::object();
  target.get_ref<Json::object_t&>().emplace("channel", inner_->channel_id);
  return target;
}

void Call::sip(SipVerb verb, Json args, ReplyHandler done) const {
  // The same as command below, with the verb text taken from the enum.
  inner_->transport->send(std::string("sip"), wire_name(verb), target(), std::move(args),
                          std::move(done));
}

void Call::command(std::string_view verb, Json args, ReplyHandler done) const {
  inner_->transport->send(std::string("sip"), verb, target(), std::move(args), std::move(done));
}

void Call::get_var(std::string key, ReplyHandler done) const {
  // Sent without a module, unlike the sip verbs.
  inner_->transport->send(std::nullopt, "get_var", target(), Json{{"key", std::move(key)}},
                          std::move(done));
}

void Call::set_var(std::string key, std::string value, ReplyHandler done) const {
  inner_->transport->send(std::nullopt, "set_var", target(),
                          Json{{"key", std::move(key)}, {"value", std::move(value)}},
                          std::move(done));
}

asio::awaitable<Result<Json>> Call::sip(SipVerb verb, Json args) const {
  // Copied so the transport stays alive across the suspension even if this Call is destroyed.
  auto inner = inner_;
  co_return co_await inner->transport->command(std::string("sip"), wire_name(verb), target(),
                                               std::move(args));
}

}  // namespace fenwix
