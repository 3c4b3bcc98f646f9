// fenwix_bench_peer: a stand-in for the switch's control plane, built to be
// fast enough that it is never what a benchmark measures.
//
// It answers every command at once with a small plausible result and pushes
// events on request, in either connection shape:
//
//   listen mode  the application dials us (--listen HOST:PORT): bearer token
//                checked, subprotocol selected, hello and resync answered,
//                calls announced on demand as StasisStart events;
//   dial mode    we dial the application's per-call server (--dial URL
//                --calls N): N connections, each opening with the StasisStart
//                of its own call, each answering its commands.
//
// Why the WebSocket framing is our own: Beast writes one message per
// async_write, which is one system call per reply. Here every connection
// parses all the frames one read brought in, appends every reply and event to
// one output buffer and writes it with one call, so a burst of commands costs
// one read and one write. Beast still does the HTTP side of the upgrade. The
// framing is RFC 6455 minus what the benchmark never meets (extensions).
//
// The driver steers a running peer with one command per line on stdin and
// reads one JSON object per line on stdout (see `usage`).

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Named in every 101 response, in the hello result and in dial mode's upgrade request; the peer
// never checks what the other side offered.
constexpr std::string_view kSubprotocol = "fenwix-control.v1";
// accept_key appends this fixed value to the client's Sec-WebSocket-Key before hashing, as the
// WebSocket handshake prescribes.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Inbound messages beyond this close the connection; nothing in a benchmark
// comes near it.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// Generated events stop being appended once this much output waits for the
// socket: a consumer that falls behind slows the peer down instead of
// growing its memory.
constexpr std::size_t kOutputHighWater = 256 * 1024;
// Free space read_more keeps ahead of in_end_ before each read, and also the initial size of every
// connection's input buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// Upgrades in progress at once in dial mode; more would only overflow the
// application's accept backlog.
constexpr std::size_t kDialConcurrency = 64;

// Printed on --help and after every flag error; the stdin commands listed here are the ones
// read_stdin dispatches.
const char* usage =
    "usage: fenwix_bench_peer (--listen HOST:PORT [--port-file F] | --dial URL) [options]\n"
    "  --token T                 bearer token to expect or present (default tok)\n"
    "  --calls N                 listen: calls to announce on each connection after its hello\n"
    "                            dial: connections (one call each) to open at start\n"
    "  --events-per-second R     once calls are up, push events at R per second in total\n"
    "                            (\"max\": as fast as the application reads)\n"
    "  --burst K                 once calls are up, push K events on every call\n"
    "  --threads N               network threads (default 2)\n"
    "  --app NAME                application name for dial mode's events (default bench)\n"
    "stdin, one command per line:\n"
    "  announce N   listen: announce calls b-1..b-N on every connection that said hello\n"
    "  dial N       dial: open N more connections\n"
    "  rate R       push events at R per second in total (0 stops, \"max\" floods)\n"
    "  burst K      push K events on every call\n"
    "  stop         stop pushing (drops what is not yet generated)\n"
    "  stats        print counters\n"
    "  close        close every connection\n"
    "  quit         exit\n"
    "stdout: one JSON object per line, {\"event\": ...}\n";

// ---------------------------------------------------------------------------
// Output to the driver.

std::mutex stdout_mutex;

// The line is serialised before the lock is taken, so only the write and the flush happen under
// stdout_mutex; lines from network threads and from the stdin thread never interleave.
void emit(const Json& line) {
  const std::string text = line.dump();
  std::lock_guard lock(stdout_mutex);
  std::cout << text << '\n' << std::flush;
}

// User plus system CPU time of the whole process, all threads included, in seconds; print_stats
// reports it as cpu_s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Written into each generated event as sent_ns; it is steady-clock time, so a reader can only
// compare it with the same clock on the same host.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Reading commands.

// Top-level members of a JSON object, without building a document: the
// value of each member is handed over as its raw text. Good for the compact
// frames clients write; anything it does not expect (escapes in a key, a
// value it cannot delimit) makes it give up, and the caller falls back to a
// full parse.
class MemberScanner {
 public:
  // Holds a view only: the scanned text must outlive the scanner and every key and value view it
  // hands to the visitor.
  explicit MemberScanner(std::string_view text) : text_(text) {}

  // Calls visit(key, raw_value) for each member in order and returns true only if the whole object
  // was delimited. A false result can come after the visitor has already seen earlier members, and
  // duplicate keys are each visited, so the last one wins in scan_command. Example:
  // {"id":"7","verb":"play"} visits ("id", "\"7\"") and then ("verb", "\"play\"").
  template <class Visit>
  bool scan(Visit&& visit) {
    skip_space();
    if (!eat('{')) return false;
    skip_space();
    // An empty object ends here without any visit.
    if (eat('}')) return true;
    for (;;) {
      skip_space();
      std::string_view key;
      // A key with an escape makes the whole scan fail, so the keys compared by the visitor are
      // always the bytes as written.
      if (!plain_string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      const std::size_t begin = pos_;
      if (!skip_value()) return false;
      // The raw value keeps its delimiters: quotes for strings, braces or brackets for objects and
      // arrays.
      visit(key, text_.substr(begin, pos_ - begin));
      skip_space();
      if (eat(',')) continue;
      // After a value only ',' or '}' may follow; anything else, including the end of the text,
      // fails the scan.
      return eat('}');
    }
  }

 private:
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  // A string without escapes; its content goes to `out`.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t begin = pos_;
    // Stops at the first quote or backslash; a backslash means the string carries escapes, and
    // rather than decode it the scanner gives up.
    const std::size_t end = text_.find_first_of("\"\\", begin);
    if (end == std::string_view::npos || text_[end] != '"') return false;
    out = text_.substr(begin, end - begin);
    pos_ = end + 1;
    return true;
  }
  // Precondition: pos_ is on the opening quote. A backslash skips the byte after it, so \" does
  // not end the string. Text that ends before the closing quote returns false.
  bool skip_string() {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // A value is one of three shapes: a string, an object or array delimited by depth counting, or a
  // bare scalar delimited by the next separator.
  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      // Braces and brackets share one depth counter and are not matched against each other;
      // strings inside are skipped whole, so a brace inside a string does not count. Example:
      // [1,{"a":"}"}] reaches depth 0 only at its last byte.
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          // The opening byte itself raises depth to 1, so the loop ends exactly at the closer that
          // matches it.
          return true;
        }
      }
      return false;
    }
    // A scalar (number, true, false, null) runs up to ',', '}', ']' or a space; an empty run, as
    // in {"a":,}, fails.
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']' && text_[pos_] != ' ')
      ++pos_;
    return pos_ > begin;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The members of a command the peer needs to answer it. Every string is
// already in its JSON-escaped form, ready to be written back.
struct Command {
  // The id without its quotes, still in escaped form, echoed verbatim into the reply.
  std::string id;
  std::string verb;
  // target.channel, empty when the command has no target or the target has no channel.
  std::string channel;
  // Set true by whichever parser succeeded; on_message clears it before each message.
  bool parsed = false;
};

// Strips the quotes of a string value that carries no escapes.
std::optional<std::string_view> plain_string_value(std::string_view raw) {
  // Returns nullopt for anything that is not a string and for any string that contains a
  // backslash, so callers only keep text that needs no re-escaping. Example: the raw value "b-1",
  // quotes included, gives b-1.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  if (raw.find('\\') != std::string_view::npos) return std::nullopt;
  return raw;
}

// The fast path. It returns false, and on_message falls back to parse_command, when the scan
// fails, when id, verb or channel is not a plain string, or when id is missing or empty. `out` may
// already be partly filled on a false result.
bool scan_command(std::string_view text, Command& out) {
  bool ok = true;
  std::string_view target;
  const bool scanned = MemberScanner(text).scan([&](std::string_view key, std::string_view value) {
    if (key == "id") {
      auto id = plain_string_value(value);
      if (id) out.id.assign(*id); else ok = false;
    } else if (key == "verb") {
      auto verb = plain_string_value(value);
      if (verb) out.verb.assign(*verb); else ok = false;
    } else if (key == "target") {
      // Kept raw, so that the nested object is scanned only after the top-level scan has
      // succeeded.
      target = value;
    }
  });
  if (!scanned || !ok || out.id.empty()) return false;
  // A target that is not an object, such as null or a string, is ignored and leaves the channel
  // empty.
  if (!target.empty() && target.front() == '{') {
    const bool target_ok = MemberScanner(target).scan([&](std::string_view key, std::string_view value) {
      // Every target member other than channel is skipped unread.
      if (key != "channel") return;
      auto channel = plain_string_value(value);
      if (channel) out.channel.assign(*channel); else ok = false;
    });
    if (!target_ok || !ok) return false;
  }
  out.parsed = true;
  return true;
}

// The full parse, for everything the scanner declined; strings come back
// re-escaped so that both paths hand over the same form.
bool parse_command(std::string_view text, Command& out) {
  // With no callback and exceptions turned off, invalid JSON yields a discarded value instead of
  // throwing, and is_object() then rejects it.
  Json frame = Json::parse(text, nullptr, false);
  if (!frame.is_object()) return false;
  // Dumping a string gives its quoted, escaped form, and stripping the first and last byte leaves
  // the same escaped text the scanner keeps. Example: the value a"b dumps as "a\"b" and becomes
  // a\"b. The replace handler substitutes invalid UTF-8 instead of throwing.
  auto escaped = [](const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return text.substr(1, text.size() - 2);
  };
  auto id = frame.find("id");
  // Only the id is required; a missing verb or channel stays empty, and answer then builds its
  // generic reply.
  if (id == frame.end() || !id->is_string()) return false;
  out.id = escaped(*id);
  if (auto verb = frame.find("verb"); verb != frame.end() && verb->is_string())
    out.verb = escaped(*verb);
  if (auto target = frame.find("target"); target != frame.end() && target->is_object()) {
    if (auto channel = target->find("channel"); channel != target->end() && channel->is_string())
      out.channel = escaped(*channel);
  }
  out.parsed = true;
  return true;
}

// ---------------------------------------------------------------------------
// WebSocket framing.

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Appends one unfragmented frame. Frames a client sends must be masked; the
// key only has to be unpredictable to defeat proxies, which a benchmark on
// the loopback does not have, so one key per connection does.
void append_frame(std::string& out, Opcode opcode, std::string_view payload, bool mask,
                  std::uint32_t key) {
  const std::size_t n = payload.size();
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  // FIN is always set: the peer never fragments what it sends.
  out.push_back(static_cast<char>(0x80 | opcode));
  // Length in the 7-bit field below 126; otherwise 126 followed by a 16-bit big-endian length, or
  // 127 followed by a 64-bit one. Example: 300 bytes give 126 and then the bytes 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // Eight length bytes, most significant first.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  if (!mask) {
    out.append(payload);
    return;
  }
  unsigned char k[4];
  // The key's bytes are taken in machine order, and the same four bytes go into the header and
  // into the XOR, so the byte order makes no difference to the receiver.
  std::memcpy(k, &key, 4);
  out.append(reinterpret_cast<const char*>(k), 4);
  const std::size_t start = out.size();
  out.append(payload);
  // Masks in place after appending: byte i of the payload is XORed with key byte i mod 4.
  for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ k[i & 3]);
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Base64 needs four characters per started group of three bytes. Example: the 20-byte SHA-1
  // digest gives 28 characters and the 16-byte nonce gives 24.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                      static_cast<int>(n));
  // Trimmed to the count EVP_EncodeBlock reports.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Sec-WebSocket-Accept: the base64 of the SHA-1 of the client key followed by the fixed GUID.
std::string accept_key(std::string_view client_key) {
  std::string material(client_key);
  material.append(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return base64(digest, sizeof digest);
}

// ASCII case-insensitive equality; converting to unsigned char before tolower keeps bytes above
// 0x7F defined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits a comma-separated header list and trims spaces, but not tabs, around each item. Example:
// "keep-alive, Upgrade" contains the token "upgrade". An empty value has no tokens.
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // The last item has been checked.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Connections.

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parse_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::nullopt;
  url.remove_prefix(5);
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The last colon separates the port, so colons inside a bracketed IPv6 host stay with the host.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  // [::1] becomes ::1 so that the resolver gets a bare address.
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return std::nullopt;
  return out;
}

class Peer;

// One WebSocket connection in either role: it owns the socket, an input buffer whose frames are
// unmasked and parsed in place, and two output strings (out_ is appended to, sending_ is what the
// single async_write in flight holds). Every pending handler captures a shared_ptr to it, and the
// peer's list holds one more until fail reports the close through on_closed, so the object
// outlives each callback.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A Server connection was accepted in listen mode; a Client connection was dialled, and every
  // frame it sends is masked (see send_frame).
  enum class Role { Server, Client };

  // `number` comes from the peer's counter and identifies the connection in the hello and closed
  // events.
  Connection(Peer& peer, tcp::socket socket, Role role, std::uint64_t number)
      : peer_(peer), socket_(std::move(socket)), role_(role), number_(number) {
    // One random mask key per connection, reused for every frame it sends.
    RAND_bytes(reinterpret_cast<unsigned char*>(&mask_key_), sizeof mask_key_);
  }

  std::uint64_t number() const { return number_; }
  // The strand the socket was created on; the peer dispatches all driver work for this connection
  // here.
  asio::any_io_executor executor() { return socket_.get_executor(); }

  void accept_upgrade();
  // `done` runs exactly once: false if the write, the read or the status check fails, true once
  // the StasisStart has been queued.
  void dial_upgrade(const Url& url, std::string channel, std::function<void(bool)> done);

  // Everything below runs on the connection's strand.
  void announce(std::size_t calls);
  void add_events(std::uint64_t count);
  // While flood_ is set, top_up keeps generating until the output reaches the high-water mark, and
  // every completed write tops it up again.
  void start_flood() {
    flood_ = true;
    top_up();
    flush();
  }
  // Drops the events not yet generated; whatever is already in out_ is still written.
  void stop_events() {
    flood_ = false;
    backlog_ = 0;
  }
  // Read by the rate ticker from outside the strand.
  std::size_t call_count() const { return call_count_.load(std::memory_order_relaxed); }
  // A plain bool: Peer::announce reads it only inside the connection's strand.
  bool said_hello() const { return said_hello_; }
  // Read from outside the strand by the driver's commands.
  bool is_open() const { return open_.load(std::memory_order_relaxed); }
  // Queues a normal-closure frame; the socket is closed once everything queued has been written.
  void close();

 private:
  void on_request(const boost::system::error_code& ec);
  void read_more();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  bool process_frames();
  void on_message(std::string_view text);
  void answer(const Command& command, std::string_view text);
  // Only the client role masks, as the protocol requires of frames a client sends.
  void send_frame(Opcode opcode, std::string_view payload) {
    append_frame(out_, opcode, payload, role_ == Role::Client, mask_key_);
  }
  void append_event(const std::string& channel);
  void top_up();
  void flush();
  void fail();

  Peer& peer_;
  tcp::socket socket_;
  const Role role_;
  const std::uint64_t number_;
  std::uint32_t mask_key_ = 0;

  // The HTTP buffer, request and response are used only during the upgrade and are reset
  // afterwards to release their memory.
  beast::flat_buffer http_buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::string handshake_;

  // Raw input, with [in_begin_, in_end_) still unread; payloads are unmasked inside this buffer
  // and handed out as views into it.
  std::vector<char> in_ = std::vector<char>(kReadChunk);
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // Collects a fragmented message; in_fragmented_ records whether it began as text, because binary
  // messages are dropped when they end.
  std::string fragments_;
  bool in_fragmented_ = false;

  // Replies and events accumulate here while a write is in flight; flush swaps this string with
  // sending_ so that the next write takes all of it at once.
  std::string out_;
  std::string sending_;
  bool writing_ = false;
  // True from handshake completion until fail; atomic because the driver reads it from the stdin
  // thread.
  std::atomic<bool> open_{false};
  // A close frame is queued: top_up stops generating, and the socket is closed once out_ drains.
  bool closing_ = false;
  // Set by the first fail, so the peer hears of the close only once.
  bool finished_ = false;

  // Taken from the hello's args in listen mode and from --app in dial mode; every StasisStart
  // names it.
  std::string app_ = "bench";
  bool said_hello_ = false;
  // The connection's calls in announce order; call_count_ mirrors its size for readers outside the
  // strand.
  std::vector<std::string> channels_;
  std::atomic<std::size_t> call_count_{0};
  // Round-robin position in channels_ for the next generated event.
  std::size_t next_channel_ = 0;
  std::uint64_t backlog_ = 0;  // events still to generate
  bool flood_ = false;
  // Numbers the generated events, starting at 1; playback_seq_ numbers play replies in the same
  // way.
  std::uint64_t event_seq_ = 0;
  std::uint64_t playback_seq_ = 0;
  // One reused buffer for building frames, so its capacity carries over from message to message.
  std::string scratch_;
  Command command_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Spreads a total event rate over every call of every connection, in ticks.
struct RateState {
  // Only the tick strand touches these fields.
  double rate = 0;  // events per second in total; 0: off
  // With `start` and `issued`, the events due at time t are rate * (t - start) - issued. Example:
  // at 1000 per second, 2.5 ms after start with 0 issued, 2 are due.
  SteadyClock::time_point start;
  std::uint64_t issued = 0;
};

// What the command line asks for once calls are up, without the driver.
struct AutoStart {
  // Zero in dial mode: main passes --calls here only when listening.
  std::size_t announce = 0;  // listen mode: calls to announce after each hello
  std::string rate;          // events per second, "max", or empty for none
  std::uint64_t burst = 0;   // events per call
};

struct Counters {
  std::atomic<std::uint64_t> commands{0};
  // Counted when an event is appended to out_, not when the socket takes it.
  std::atomic<std::uint64_t> events{0};  // generated, not necessarily delivered yet
  std::atomic<std::uint64_t> connections_open{0};
};

// Owns the io_context, the acceptor or the dial state, the connection list and the rate ticker.
// Network threads run io_; the stdin thread calls the driver commands, which only post or dispatch
// work onto the connections' strands or the tick strand.
class Peer {
 public:
  // The io_context's concurrency hint is the number of network threads.
  Peer(unsigned threads, std::string token, std::string app, AutoStart auto_start)
      : io_(static_cast<int>(threads)), token_(std::move(token)), app_(std::move(app)),
        threads_(threads), auto_start_(std::move(auto_start)) {}

  const std::string& token() const { return token_; }
  const std::string& app() const { return app_; }
  Counters& counters() { return counters_; }

  // Binds, optionally writes the port file, emits a listening line and starts the accept loop; bad
  // input throws, and main reports it.
  void listen(const std::string& where, const std::string& port_file);
  // Opens `count` more connections, to `url` or to the URL given before.
  void dial(std::optional<Url> url, std::size_t count);
  // Blocks the calling thread and threads_ - 1 more in io_.run().
  void run();

  // Called on the connection's strand, once per connection, at its first hello.
  void on_hello(const ConnectionPtr& connection, const std::string& app);
  // Removes the connection from the list; called for connections that never opened as well.
  void on_closed(const ConnectionPtr& connection, bool was_open);

  // Driver commands, from the stdin thread.
  void announce(std::size_t calls);
  void set_rate(const std::string& rate);
  void burst(std::uint64_t per_call);
  void stop_events();
  void close_all();
  void print_stats();

 private:
  void accept_next();
  void dial_next();
  void apply_auto_events();
  void tick();
  void add_connection(const ConnectionPtr& connection);
  // The connection list is copied on every change and shared as it is, so
  // that the ticker can look at it every millisecond without copying it.
  std::shared_ptr<const std::vector<ConnectionPtr>> snapshot() {
    // Readers get the current immutable vector and keep it alive while they iterate, even if the
    // list is replaced meanwhile.
    std::lock_guard lock(mutex_);
    return connections_;
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  const std::string token_;
  const std::string app_;
  const unsigned threads_;
  const AutoStart auto_start_;
  Counters counters_;
  // Connection numbers start at 1.
  std::atomic<std::uint64_t> next_number_{1};

  std::mutex mutex_;
  // Replaced, never modified in place, under mutex_ (copy-on-write).
  std::shared_ptr<const std::vector<ConnectionPtr>> connections_ =
      std::make_shared<std::vector<ConnectionPtr>>();

  // Dial mode.
  std::optional<Url> dial_url_;
  // All dial counters are guarded by mutex_. Repeated dial commands add to dial_total_, and the
  // "dialled" line fires whenever dial_finished_ catches up with it.
  std::size_t dial_total_ = 0;     // connections asked for so far
  // Also supplies the 1-based index that names the new connection's call b-N.
  std::size_t dial_started_ = 0;
  std::size_t dial_finished_ = 0;
  std::size_t dial_failed_ = 0;
  // Capped at kDialConcurrency by dial_next.
  std::size_t dial_in_flight_ = 0;
  std::size_t dialled_ok_ = 0;

  // Rate mode: one ticker on its own strand.
  asio::strand<asio::io_context::executor_type> tick_strand_{asio::make_strand(io_)};
  // Bound to the tick strand, so tick and set_rate never run at the same time.
  asio::steady_timer tick_timer_{tick_strand_};
  RateState rate_;
  // Fractional events still owed to each connection, indexed like the snapshot each tick reads.
  std::vector<double> credit_;
  // Keeps a single tick chain alive; set_rate starts one only when none is running.
  bool ticking_ = false;
};

// Capturing self keeps the connection alive until the request has been read.
void Connection::accept_upgrade() {
  http::async_read(socket_, http_buffer_, request_,
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->on_request(ec);
                   });
}

void Connection::on_request(const boost::system::error_code& ec) {
  if (ec) return fail();
  const auto authorization = request_[http::field::authorization];
  const std::string expected = "Bearer " + peer_.token();
  // Accepts exactly "Bearer <token>", or the scheme spelled all in lowercase; comparing lengths
  // first makes the substr compare the token alone.
  const bool authorized = authorization == expected ||
                          (authorization.size() == expected.size() &&
                           authorization.starts_with("bearer ") &&
                           authorization.substr(7) == peer_.token());
  // Requires Upgrade to list websocket, Connection to list upgrade, and a key to be present; the
  // version and the offered subprotocols are not examined.
  const bool upgrade = header_has_token(request_[http::field::upgrade], "websocket") &&
                       header_has_token(request_[http::field::connection], "upgrade") &&
                       !request_[http::field::sec_websocket_key].empty();
  if (!authorized || !upgrade) {
    // A refusal is a few dozen bytes on a fresh socket: written at once,
    // and the connection is done.
    const std::string_view refusal =
        authorized
            ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nbad request"
            : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\nunauthorized";
    boost::system::error_code ignored;
    // A blocking write whose errors are ignored; fail then closes the socket either way.
    asio::write(socket_, asio::buffer(refusal), ignored);
    return fail();
  }
  // The 101 response always names kSubprotocol, whatever the client offered.
  handshake_ =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(request_[http::field::sec_websocket_key]) +
      "\r\nSec-WebSocket-Protocol: " + std::string(kSubprotocol) + "\r\n\r\n";
  // Whatever arrived behind the request already belongs to the WebSocket.
  const auto rest = http_buffer_.cdata();
  // Any bytes read past the HTTP request are moved to the front of in_, which grows first if they
  // exceed it.
  if (rest.size() > in_.size()) in_.resize(rest.size() + kReadChunk);
  std::memcpy(in_.data(), rest.data(), rest.size());
  in_end_ = rest.size();
  // Fresh objects release the HTTP buffers for the rest of the connection's life.
  http_buffer_ = beast::flat_buffer();
  request_ = {};
  asio::async_write(socket_, asio::buffer(handshake_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (ec) return self->fail();
                      self->handshake_.clear();
                      self->handshake_.shrink_to_fit();
                      // open_ is set only once the 101 has been written, so announce and
                      // add_events do nothing before then.
                      self->open_ = true;
                      self->peer_.counters().connections_open.fetch_add(1);
                      // Frames that arrived along with the request are handled before the first
                      // read; if one of them is a close, reading never starts. flush then sends
                      // the replies.
                      if (self->process_frames()) self->read_more();
                      self->flush();
                    });
}

void Connection::dial_upgrade(const Url& url, std::string channel, std::function<void(bool)> done) {
  unsigned char nonce[16];
  // A random 16-byte nonce becomes the key; the response's Sec-WebSocket-Accept is not checked,
  // only its 101 status.
  RAND_bytes(nonce, sizeof nonce);
  handshake_ = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host + ":" + url.port +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
               base64(nonce, sizeof nonce) +
               "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
               std::string(kSubprotocol) + "\r\nAuthorization: Bearer " + peer_.token() +
               "\r\n\r\n";
  // The call is registered before the handshake, so call_count already includes it; add_events
  // still ignores the connection until open_ is set.
  channels_.push_back(std::move(channel));
  call_count_.store(channels_.size());
  asio::async_write(
      socket_, asio::buffer(handshake_),
      [self = shared_from_this(), done = std::move(done)](const boost::system::error_code& ec,
                                                          std::size_t) mutable {
        if (ec) {
          self->fail();
          // done(false) lets finish decrement the in-flight count and start the next dial.
          return done(false);
        }
        http::async_read(
            self->socket_, self->http_buffer_, self->response_,
            [self, done = std::move(done)](const boost::system::error_code& ec, std::size_t) {
              // Any status other than 101 counts as a failed dial.
              if (ec || self->response_.result() != http::status::switching_protocols) {
                self->fail();
                return done(false);
              }
              const auto rest = self->http_buffer_.cdata();
              if (rest.size() > self->in_.size()) self->in_.resize(rest.size() + kReadChunk);
              std::memcpy(self->in_.data(), rest.data(), rest.size());
              self->in_end_ = rest.size();
              self->http_buffer_ = beast::flat_buffer();
              self->response_ = {};
              self->handshake_.clear();
              self->handshake_.shrink_to_fit();
              self->open_ = true;
              self->peer_.counters().connections_open.fetch_add(1);
              // The call's StasisStart is the connection's first frame.
              self->app_ = self->peer_.app();
              self->scratch_.clear();
              const auto& ch = self->channels_.front();
              // The call id and the SIP call id are both derived from the channel name, e.g.
              // call-b-3 and b-3@bench.
              self->scratch_ = R"({"type":"event","event":"StasisStart","channel":")" + ch +
                               R"(","app":")" + self->app_ + R"(","call_id":"call-)" + ch +
                               R"(","sip_call_id":")" + ch +
                               R"(@bench","payload":{"called":"100","caller":"bench","direction":"inbound","state":"ringing"}})";
              // Queued before any leftover frames are processed, so it reaches the wire ahead of
              // every reply.
              self->send_frame(kText, self->scratch_);
              if (self->process_frames()) self->read_more();
              self->flush();
              // Called only after flush has started the first write.
              done(true);
            });
      });
}

void Connection::read_more() {
  // Keep at least one chunk of free space at the end, moving unread bytes to
  // the front rather than growing.
  if (in_begin_ == in_end_) {
    // An empty buffer is rewound for free.
    in_begin_ = in_end_ = 0;
  } else if (in_.size() - in_end_ < kReadChunk / 2 && in_begin_ > 0) {
    // Compacts only when the tail has less than half a chunk free and the front holds consumed
    // bytes. Example: with a 64 KiB buffer, in_begin_ at 60 KiB and in_end_ at 63 KiB, the 3 KiB
    // move to the front and in_end_ becomes 3 KiB.
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // If compacting was not enough, the buffer grows by a whole chunk.
  if (in_.size() - in_end_ < kReadChunk / 2) in_.resize(in_.size() + kReadChunk);
  socket_.async_read_some(
      asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_read(ec, n);
      });
}

// One read: handle every complete frame, write all the resulting output with one flush, and read
// again unless process_frames asked to stop.
void Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec) return fail();
  in_end_ += n;
  const bool go_on = process_frames();
  flush();
  if (go_on) read_more();
}

// Handles every complete frame in the input buffer; false once the
// connection must stop reading.
bool Connection::process_frames() {
  for (;;) {
    const std::size_t available = in_end_ - in_begin_;
    // Two bytes hold the FIN bit, the opcode, the mask bit and the 7-bit length.
    if (available < 2) return true;
    auto* p = reinterpret_cast<unsigned char*>(in_.data() + in_begin_);
    const bool fin = p[0] & 0x80;
    const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
    const bool masked = p[1] & 0x80;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    // 126 and 127 announce a 16-bit or 64-bit big-endian length after the first two bytes; while
    // those bytes are still missing, the function waits for more input.
    if (length == 126) {
      if (available < 4) return true;
      length = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (length == 127) {
      if (available < 10) return true;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      header = 10;
    }
    // Checked before header + length is computed, so the sum cannot overflow.
    if (length > kMaxMessage) {
      fail();
      return false;
    }
    const std::size_t key_at = header;
    // A masked frame carries its four-byte key between the length and the payload.
    if (masked) header += 4;
    const std::size_t total = header + length;
    // An incomplete frame makes the buffer large enough for the whole frame plus a chunk. Example:
    // a 100 KiB frame in a 64 KiB buffer grows the buffer to about 164 KiB.
    if (available < total) {
      // Make room for the whole frame; read_more moves it to the front.
      if (in_.size() < total + kReadChunk) in_.resize(total + kReadChunk);
      return true;
    }
    char* payload = in_.data() + in_begin_ + header;
    // Unmasking rewrites in_, so the view handed on is the plain payload.
    if (masked) {
      const unsigned char* key = p + key_at;
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    const std::string_view data(payload, length);
    // The frame is consumed before it is dispatched; `data` stays valid because nothing moves the
    // buffer until the next read_more.
    in_begin_ += total;

    switch (opcode) {
      case kText:
      case kBinary:
        // A complete binary message is ignored: only text frames carry commands.
        if (fin) {
          if (opcode == kText) on_message(data);
        } else {
          // A new unfinished text or binary frame replaces any fragments collected so far.
          fragments_.assign(data);
          in_fragmented_ = opcode == kText;
        }
        break;
      case kContinuation:
        fragments_.append(data);
        // The limit applies to the reassembled message, not only to each frame.
        if (fragments_.size() > kMaxMessage) {
          fail();
          return false;
        }
        if (fin) {
          // Fragments that began as binary are collected and then discarded.
          if (in_fragmented_) on_message(fragments_);
          fragments_.clear();
        }
        break;
      case kPing:
        // The pong echoes the ping's payload.
        send_frame(kPong, data);
        break;
      case kPong:
        break;
      case kClose:
        // Echo the status code, then stop; the socket closes once the
        // answer has been written.
        send_frame(kClose, data.substr(0, std::min<std::size_t>(2, data.size())));
        // closing_ also keeps top_up from adding events behind the close frame.
        closing_ = true;
        return false;
      // Reserved opcodes close the connection without a close frame.
      default:
        fail();
        return false;
    }
  }
}

void Connection::on_message(std::string_view text) {
  // The fields are cleared in place to keep their string capacity.
  command_.id.clear();
  command_.verb.clear();
  command_.channel.clear();
  command_.parsed = false;
  if (!scan_command(text, command_)) {
    // scan_command may have filled some fields before it declined, so the full parse starts from
    // an empty command.
    command_ = Command{};
    if (!parse_command(text, command_)) return;  // not a command: nothing to answer
  }
  // The original text goes along because hello re-parses its args.
  answer(command_, text);
}

// Every message that parsed as a command is counted, hello included; the reply is built in
// scratch_ and echoes the id untouched.
void Connection::answer(const Command& command, std::string_view text) {
  peer_.counters().commands.fetch_add(1, std::memory_order_relaxed);
  std::string& r = scratch_;
  r.assign(R"({"id":")");
  r.append(command.id);
  r.append(R"(","type":"reply","status":"ok","result":)");
  const std::string_view verb = command.verb;
  if (verb == "hello") {
    // Hello takes a full parse for its args: the app defaults to bench, and the protocol is echoed
    // back or defaults to 1.
    Json frame = Json::parse(text, nullptr, false);
    Json args = frame.is_object() ? frame.value("args", Json::object()) : Json::object();
    if (!args.is_object()) args = Json::object();
    app_ = args.value("app", std::string("bench"));
    Json result = {{"app", app_},
                   {"protocol", args.value("protocol", Json(1))},
                   {"subprotocol", kSubprotocol}};
    r.append(result.dump(-1, ' ', false, Json::error_handler_t::replace));
    r.push_back('}');
    send_frame(kText, r);
    // on_hello runs only for a connection's first hello; later hellos are answered but change only
    // app_.
    if (!said_hello_) {
      said_hello_ = true;
      peer_.on_hello(shared_from_this(), app_);
    }
    return;
  }
  if (verb == "resync") {
    // Resync always reports no channels.
    r.append(R"({"channels":[]}})");
  } else if (verb == "get_var") {
    r.append(R"({"value":"x"}})");
  } else {
    // Other verbs get an object with the channel, if any, plus one verb-specific member. Example:
    // play on b-1 gives {"channel":"b-1","playback_id":"pb-1"}; an unknown verb without a channel
    // gives {}.
    r.push_back('{');
    if (!command.channel.empty()) {
      r.append(R"("channel":")");
      r.append(command.channel);
      r.push_back('"');
    }
    auto member = [&](std::string_view text) {
      // A comma goes in only when the object already has a member.
      if (r.back() != '{') r.push_back(',');
      r.append(text);
    };
    if (verb == "play") {
      char digits[24];
      // 24 characters hold any 64-bit count, so to_chars cannot run out of room here.
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ++playback_seq_);
      member(R"("playback_id":"pb-)");
      r.append(digits, end);
      r.push_back('"');
    } else if (verb == "answer") {
      member(R"("state":"answered")");
    } else if (verb == "hangup") {
      member(R"("state":"ended")");
    }
    // Closes the result object and then the reply.
    r.append("}}");
  }
  send_frame(kText, r);
}

// Adds the calls from b-(current count + 1) up to b-calls; a count at or below the current one
// adds nothing. Example: with 2 calls, announce(5) sends b-3, b-4 and b-5. Every connection names
// its calls from b-1, so names repeat across connections.
void Connection::announce(std::size_t calls) {
  if (!open_) return;
  for (std::size_t i = channels_.size() + 1; i <= calls; ++i) {
    std::string ch = "b-" + std::to_string(i);
    scratch_ = R"({"type":"event","event":"StasisStart","channel":")" + ch + R"(","app":")" +
               app_ + R"(","call_id":"call-)" + ch + R"(","sip_call_id":")" + ch +
               R"(@bench","payload":{"called":"100","caller":"bench","direction":"inbound","state":"ringing"}})";
    send_frame(kText, scratch_);
    channels_.push_back(std::move(ch));
  }
  // Published for the ticker, which reads it from outside the strand.
  call_count_.store(channels_.size());
  flush();
}

// `count` is a total spread over all of the connection's calls; a connection that is closed or has
// no calls ignores it.
void Connection::add_events(std::uint64_t count) {
  if (!open_ || channels_.empty()) return;
  backlog_ += count;
  top_up();
  flush();
}

// The DTMF digit cycles through 0 to 9 with the sequence number, and sent_ns records the moment of
// generation.
void Connection::append_event(const std::string& channel) {
  std::string& e = scratch_;
  e.assign(R"({"type":"event","event":"ChannelDtmfReceived","channel":")");
  e.append(channel);
  e.append(R"(","payload":{"digit":")");
  // Uses the count before the increment below, so event 1 carries digit 0.
  e.push_back(static_cast<char>('0' + event_seq_ % 10));
  e.append(R"(","duration_ms":100,"sent_ns":)");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, monotonic_ns());
  e.append(digits, end);
  e.append(R"(,"seq":)");
  auto [end2, ec2] = std::to_chars(digits, digits + sizeof digits, ++event_seq_);
  e.append(digits, end2);
  e.append("}}");
  send_frame(kText, e);
}

// Generates pending events until the output buffer is full enough; called
// again whenever a write completes.
void Connection::top_up() {
  // A closed or closing connection, or one without calls, generates nothing.
  if (!open_ || closing_ || channels_.empty()) return;
  std::uint64_t made = 0;
  // Stops at kOutputHighWater; whatever backlog remains waits for the next write completion. Flood
  // mode never touches the backlog.
  while ((flood_ || backlog_ > 0) && out_.size() < kOutputHighWater) {
    // Events go round robin over the calls, one per call in turn.
    append_event(channels_[next_channel_]);
    if (++next_channel_ == channels_.size()) next_channel_ = 0;
    if (!flood_) --backlog_;
    ++made;
  }
  if (made) peer_.counters().events.fetch_add(made, std::memory_order_relaxed);
}

// At most one write is in flight; output appended in the meantime waits in out_ for the write that
// follows.
void Connection::flush() {
  if (writing_ || out_.empty() || !socket_.is_open()) return;
  writing_ = true;
  // Swapping keeps the capacity of both strings.
  sending_.swap(out_);
  asio::async_write(socket_, asio::buffer(sending_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      self->sending_.clear();
                      if (ec) return self->fail();
                      // A close frame queued and nothing left to send: the close handshake is
                      // over, and fail closes the socket.
                      if (self->closing_ && self->out_.empty()) return self->fail();
                      // Refill the buffer that was just written out, then write again; this is the
                      // loop that keeps a flood going.
                      self->top_up();
                      self->flush();
                    });
}

// Does nothing before the handshake or when a close is already queued.
void Connection::close() {
  if (!open_ || closing_) return;
  closing_ = true;
  // Status 1000, big-endian.
  send_frame(kClose, std::string_view("\x03\xe8", 2));  // 1000, normal closure
  flush();
}

// Safe to reach more than once: the socket is closed on every call, but the peer is told only
// once, guarded by finished_.
void Connection::fail() {
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  flood_ = false;
  backlog_ = 0;
  if (finished_) return;
  finished_ = true;
  // The exchange makes connections_open drop at most once per connection.
  const bool was_open = open_.exchange(false);
  if (was_open) peer_.counters().connections_open.fetch_sub(1);
  // Called even when the connection never opened, so that failed upgrades leave the list too.
  peer_.on_closed(shared_from_this(), was_open);
}

// ---------------------------------------------------------------------------
// The peer.

void Peer::listen(const std::string& where, const std::string& port_file) {
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--listen needs HOST:PORT");
  std::string host = where.substr(0, colon);
  // A bracketed IPv6 host such as [::1] is unwrapped before make_address.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto port = static_cast<std::uint16_t>(std::stoul(where.substr(colon + 1)));
  // make_address accepts only literal addresses; a hostname throws, and main reports the error.
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.emplace(io_);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(endpoint);
  acceptor_->listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, so --listen HOST:0 reports the port the system chose.
  const auto bound = acceptor_->local_endpoint();
  if (!port_file.empty()) {
    // Written whole under another name and renamed, so a reader polling for
    // the file never sees it half written.
    const std::string temporary = port_file + ".tmp";
    std::ofstream(temporary) << bound.port() << '\n';
    std::rename(temporary.c_str(), port_file.c_str());
  }
  // The URL reuses the host text exactly as given, brackets included.
  emit({{"event", "listening"},
        {"host", bound.address().to_string()},
        {"port", bound.port()},
        {"url", "ws://" + where.substr(0, colon) + ":" + std::to_string(bound.port()) + "/control/ws"}});
  accept_next();
}

// Each accepted socket gets a strand of its own. An aborted accept, which means the acceptor has
// closed, ends the loop; any other error is reported and accepting continues.
void Peer::accept_next() {
  acceptor_->async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec,
                                                         tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted) emit({{"event", "accept_failed"}, {"error", ec.message()}});
      if (ec == asio::error::operation_aborted) return;
    } else {
      boost::system::error_code ignored;
      // Nagle's algorithm is off so that small replies are sent at once.
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket),
                                                     Connection::Role::Server, next_number_++);
      add_connection(connection);
      // The upgrade starts on the connection's own strand.
      asio::dispatch(connection->executor(), [connection] { connection->accept_upgrade(); });
    }
    accept_next();
  });
}

// A count of 0 only records the URL. Without any URL so far it throws; read_stdin turns that into
// an error line.
void Peer::dial(std::optional<Url> url, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (url) dial_url_ = std::move(url);
  if (!dial_url_) throw std::runtime_error("dial needs the peer to run in dial mode");
  dial_total_ += count;
  if (count == 0) return;
  // Posted, so dial_next runs on a network thread rather than on the caller's.
  asio::post(io_, [this] { dial_next(); });
}

// Starts upgrades until `kDialConcurrency` are in flight; every finished one
// starts the next.
void Peer::dial_next() {
  // Holds mutex_ only while reading and updating counters; it is released around the asynchronous
  // work that each dial starts.
  std::unique_lock lock(mutex_);
  while (dial_in_flight_ < kDialConcurrency && dial_started_ < dial_total_) {
    ++dial_in_flight_;
    // 1-based, and it becomes the call's name: the third dial opens b-3.
    const std::size_t index = ++dial_started_;
    const Url url = *dial_url_;
    lock.unlock();
    // Each dial gets a new strand; the resolver shares the socket's executor.
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(io_));
    auto resolver = std::make_shared<tcp::resolver>(socket->get_executor());
    // Runs exactly once per dial. When every requested dial has finished, it reports the
    // cumulative counts and starts the automatic events, then posts dial_next to refill the
    // window.
    auto finish = [this](bool ok) {
      bool all_done = false;
      std::size_t ok_count = 0, failed = 0, total = 0;
      {
        std::lock_guard lock(mutex_);
        --dial_in_flight_;
        ++dial_finished_;
        if (ok) ++dialled_ok_; else ++dial_failed_;
        // Example: after 3 requested and then "dial 2", the line fires at the third finish and
        // again at the fifth, each time with cumulative totals.
        all_done = dial_finished_ == dial_total_;
        ok_count = dialled_ok_;
        failed = dial_failed_;
        total = dial_total_;
      }
      if (all_done) {
        emit({{"event", "dialled"}, {"connections", ok_count}, {"failed", failed}, {"requested", total}});
        apply_auto_events();
      }
      // Posted rather than called, so that the next dial does not start inside the handler chain
      // of the one that just ended.
      asio::post(io_, [this] { dial_next(); });
    };
    resolver->async_resolve(
        url.host, url.port,
        [this, socket, resolver, url, index, finish](const boost::system::error_code& ec,
                                                     tcp::resolver::results_type results) {
          if (ec) return finish(false);
          asio::async_connect(
              *socket, results,
              [this, socket, url, index, finish](const boost::system::error_code& ec,
                                                 const tcp::endpoint&) {
                if (ec) return finish(false);
                boost::system::error_code ignored;
                socket->set_option(tcp::no_delay(true), ignored);
                // The socket moves into the connection; the shared_ptr left behind holds only the
                // moved-from object.
                auto connection = std::make_shared<Connection>(
                    *this, std::move(*socket), Connection::Role::Client, next_number_++);
                add_connection(connection);
                connection->dial_upgrade(url, "b-" + std::to_string(index), finish);
              });
        });
    // Relocked for the loop condition.
    lock.lock();
  }
}

// Runs on the connection's strand, so announce is called directly.
void Peer::on_hello(const ConnectionPtr& connection, const std::string& app) {
  emit({{"event", "hello"}, {"connection", connection->number()}, {"app", app}});
  if (auto_start_.announce > 0) {
    connection->announce(auto_start_.announce);
    // Runs on every hello, so each new connection restarts the rate and adds another burst to all
    // connections.
    apply_auto_events();
  }
}

void Peer::on_closed(const ConnectionPtr& connection, bool was_open) {
  if (was_open) emit({{"event", "closed"}, {"connection", connection->number()}});
  std::lock_guard lock(mutex_);
  // Copy-on-write: readers that hold the old snapshot keep their list.
  auto next = std::make_shared<std::vector<ConnectionPtr>>(*connections_);
  std::erase(*next, connection);
  connections_ = std::move(next);
}

void Peer::add_connection(const ConnectionPtr& connection) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<std::vector<ConnectionPtr>>(*connections_);
  next->push_back(connection);
  connections_ = std::move(next);
}

// Rate and burst given on the command line, applied after each hello (listen mode) or after each
// finished dial batch (dial mode).
void Peer::apply_auto_events() {
  if (!auto_start_.rate.empty()) set_rate(auto_start_.rate);
  if (auto_start_.burst > 0) burst(auto_start_.burst);
}

void Peer::announce(std::size_t calls) {
  auto list = snapshot();
  std::vector<ConnectionPtr> connections;
  for (const auto& connection : *list)
    if (connection->is_open()) connections.push_back(connection);
  // The count starts at the connection count plus one, and this thread's own done() below is the
  // extra one, so "announced" is emitted exactly once after every connection has run, even when
  // there are none.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(connections.size() + 1);
  auto announced = std::make_shared<std::atomic<std::size_t>>(0);
  auto done = [remaining, announced, calls] {
    if (remaining->fetch_sub(1) == 1)
      emit({{"event", "announced"}, {"calls", calls}, {"connections", announced->load()}});
  };
  for (auto& connection : connections) {
    asio::dispatch(connection->executor(), [connection, calls, announced, done] {
      // Checked again on the strand; connections that have not said hello are skipped but still
      // count down.
      if (connection->is_open() && connection->said_hello()) {
        connection->announce(calls);
        announced->fetch_add(1);
      }
      done();
    });
  }
  done();
}

// Each connection multiplies per_call by its own call count on its strand. burst_started is
// emitted at once, before any of the events exist.
void Peer::burst(std::uint64_t per_call) {
  for (auto& connection : *snapshot()) {
    asio::dispatch(connection->executor(), [connection, per_call] {
      connection->add_events(per_call * connection->call_count());
    });
  }
  emit({{"event", "burst_started"}, {"per_call", per_call}});
}

void Peer::stop_events() {
  // The next tick sees the rate at 0 and ends its chain.
  asio::dispatch(tick_strand_, [this] { rate_.rate = 0; });
  for (auto& connection : *snapshot())
    asio::dispatch(connection->executor(), [connection] { connection->stop_events(); });
}

// "max" floods only the connections that exist now. A number restarts the schedule from now with
// nothing issued, and stod throws on text that is not a number.
void Peer::set_rate(const std::string& rate) {
  if (rate == "max") {
    for (auto& connection : *snapshot())
      asio::dispatch(connection->executor(), [connection] { connection->start_flood(); });
    emit({{"event", "rate"}, {"rate", "max"}});
    return;
  }
  const double per_second = std::stod(rate);
  asio::dispatch(tick_strand_, [this, per_second] {
    rate_.rate = per_second;
    rate_.start = SteadyClock::now();
    rate_.issued = 0;
    if (per_second > 0 && !ticking_) {
      ticking_ = true;
      tick();
    }
  });
  // Emitted before the tick strand has applied the new rate.
  emit({{"event", "rate"}, {"rate", per_second}});
}

// Every millisecond: the events due since the rate was set, spread over the
// connections in proportion to their calls, with the fractions carried over.
void Peer::tick() {
  // A rate of 0 or less ends the chain; set_rate starts a new one.
  if (rate_.rate <= 0) {
    ticking_ = false;
    return;
  }
  const auto now = SteadyClock::now();
  const double elapsed = std::chrono::duration<double>(now - rate_.start).count();
  // Cumulative since `start`, so only the difference from `issued` is handed out and no rounding
  // is lost between ticks.
  const auto due = static_cast<std::uint64_t>(rate_.rate * elapsed);
  if (due > rate_.issued) {
    const std::uint64_t count = due - rate_.issued;
    rate_.issued = due;
    auto list = snapshot();
    const auto& connections = *list;
    std::size_t calls = 0;
    std::vector<std::size_t> per_connection(connections.size());
    // Call counts are read without the connections' strands: a stale count
    // only skews one tick's split.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // Reads call counts without taking the connections' strands.
      per_connection[i] = connections[i]->call_count();
      calls += per_connection[i];
    }
    if (calls > 0) {
      // New connections start at staggered fractions of an event, so that
      // thousands of connections with the same share do not all reach a
      // whole event in the same tick and send in one burst.
      for (std::size_t i = credit_.size(); i < connections.size(); ++i)
        credit_.push_back(std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0));
      // Each connection's share is proportional to its calls. Example: 10 events due, 40 calls in
      // all, and a connection with 4 of them gains 1.0 credit.
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (per_connection[i] == 0) continue;
        credit_[i] += static_cast<double>(count) * per_connection[i] / calls;
        // Only whole events leave; the fraction stays in credit_ for later ticks.
        const auto whole = static_cast<std::uint64_t>(credit_[i]);
        if (whole == 0) continue;
        credit_[i] -= static_cast<double>(whole);
        auto connection = connections[i];
        // Posted to the connection's strand, where add_events runs.
        asio::post(connection->executor(), [connection, whole] { connection->add_events(whole); });
      }
    }
  }
  // Re-armed every millisecond on the tick strand.
  tick_timer_.expires_after(std::chrono::milliseconds(1));
  tick_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

// Each connection queues its close frame on its own strand.
void Peer::close_all() {
  for (auto& connection : *snapshot())
    asio::dispatch(connection->executor(), [connection] { connection->close(); });
}

// Counters are read one by one, not as a consistent set.
void Peer::print_stats() {
  emit({{"event", "stats"},
        {"connections", counters_.connections_open.load()},
        {"commands", counters_.commands.load()},
        {"events", counters_.events.load()},
        {"cpu_s", cpu_seconds()},
        {"threads", threads_}});
}

// The work guard keeps io_.run() from returning while the peer is idle; the process ends through
// std::exit in read_stdin.
void Peer::run() {
  auto work = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  // threads_ - 1 extra threads, plus the caller, run the io_context.
  for (unsigned i = 1; i < threads_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

// Raise the descriptor limit to its ceiling: dial mode opens thousands.
void raise_fd_limit() {
  // A failure to read or raise the limit is ignored, and the peer runs with the current limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Each line is a verb and at most one argument, and extra words are ignored. Exceptions from the
// conversions or from the peer become error lines instead of ending the loop.
void read_stdin(Peer& peer) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, arg;
    words >> verb >> arg;
    try {
      // Blank lines are skipped.
      if (verb.empty()) continue;
      if (verb == "announce") {
        peer.announce(std::stoul(arg));
      } else if (verb == "dial") {
        std::size_t n = std::stoul(arg);
        peer.dial(std::nullopt, n);
      } else if (verb == "rate") {
        peer.set_rate(arg);
      } else if (verb == "burst") {
        peer.burst(std::stoull(arg));
      } else if (verb == "stop") {
        peer.stop_events();
        emit({{"event", "stopped"}});
      } else if (verb == "stats") {
        peer.print_stats();
      } else if (verb == "close") {
        peer.close_all();
        emit({{"event", "closing"}});
      } else if (verb == "quit") {
        break;
      } else {
        emit({{"event", "error"}, {"error", "unknown command " + verb}});
      }
    } catch (const std::exception& e) {
      emit({{"event", "error"}, {"error", std::string(e.what())}});
    }
  }
  // End of input or quit: the driver is gone or done with us.
  peer.print_stats();
  // Exits without stopping or joining the network threads.
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, port_file, dial_url, token = "tok", rate, app = "bench";
  std::size_t calls = 0;
  std::uint64_t burst = 0;
  unsigned threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << flag << "\n" << usage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--listen") listen = value();
    else if (flag == "--port-file") port_file = value();
    else if (flag == "--dial") dial_url = value();
    else if (flag == "--token") token = value();
    else if (flag == "--calls") calls = std::stoul(value());
    else if (flag == "--events-per-second") rate = value();
    else if (flag == "--burst") burst = std::stoull(value());
    else if (flag == "--threads") threads = static_cast<unsigned>(std::max(1UL, std::stoul(value())));
    else if (flag == "--app") app = value();
    else if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      return 0;
    } else {
      std::cerr << "unknown flag " << flag << "\n" << usage;
      return 2;
    }
  }
  // Both modes given, or neither, is a usage error.
  if (listen.empty() == dial_url.empty()) {
    std::cerr << "give exactly one of --listen and --dial\n" << usage;
    return 2;
  }
  raise_fd_limit();
  // --calls means calls per connection in listen mode and the initial number of connections in
  // dial mode.
  Peer peer(threads, token, app, AutoStart{listen.empty() ? 0 : calls, rate, burst});
  try {
    if (!listen.empty()) {
      peer.listen(listen, port_file);
    } else {
      auto url = parse_ws_url(dial_url);
      if (!url) {
        std::cerr << "--dial needs a ws://HOST:PORT/PATH URL\n";
        return 2;
      }
      // With --calls 0 this only records the URL for later dial commands.
      peer.dial(*url, calls);
    }
  } catch (const std::exception& e) {
    std::cerr << "fenwix_bench_peer: " << e.what() << "\n";
    return 1;
  }
  // The stdin thread is detached; the main thread becomes a network thread in run().
  std::thread(read_stdin, std::ref(peer)).detach();
  peer.run();
}
