// The control URL and the upgrade request built from it: what an outbound
// connection asks for and where.
#include "client_request.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ip/address_v6.hpp>

#include "fenwix/client/client.hpp"
#include "fenwix/client/quote.hpp"
#include "fenwix/proto/payloads.hpp"

namespace fenwix {

namespace {

ControlError config_error(std::string text) { return {error::Config{std::move(text)}}; }

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters a registered host name or IPv4 address may hold in a URL.
bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Hex digits, colons, and the dots of an embedded IPv4 part.
bool is_ipv6_literal_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// The path and query as they go into the request line "GET <target> HTTP/1.1".
// A byte that cannot stand there (a space, a control byte, anything beyond
// ASCII) is percent-encoded, as URL parsers do for paths and queries: written
// as it is, a space would split the request line and a CR LF would start a
// header of the URL's own choosing.
std::string request_target(std::string_view tail) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  target.reserve(tail.size() + 1);
  if (tail.empty() || tail[0] != '/') target += '/';
  for (const char c : tail) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F) {
      target += c;
    } else {
      target += '%';
      target += kHex[b >> 4];
      target += kHex[b & 0x0F];
    }
  }
  return target;
}

// Splits a URL into the parts a WebSocket request needs. The error texts
// describe what is wrong with the URL.
std::expected<ClientRequest, std::string> parse_url(std::string_view url) {
  ClientRequest req;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + colon, is_scheme_char))
    return std::unexpected("relative URL without a base");
  req.scheme.assign(url.substr(0, colon));
  std::ranges::transform(req.scheme, req.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("empty host");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);  // user information is not used

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    // The address parser stops at a NUL byte, so "[::1<NUL>anything]" would
    // pass it: only the characters of an IPv6 literal may stand here.
    if (!std::all_of(host.begin(), host.end(), is_ipv6_literal_char))
      return std::unexpected("invalid IPv6 address");
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid IPv6 address");
      port = after.substr(1);
    }
  } else {
    const auto port_sep = authority.rfind(':');
    host = authority.substr(0, port_sep);
    if (port_sep != std::string_view::npos) port = authority.substr(port_sep + 1);
    if (!std::all_of(host.begin(), host.end(), is_host_char))
      return std::unexpected("invalid domain character");
  }
  if (host.empty()) return std::unexpected("empty host");
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) {
          return std::isdigit(c);
        }) || std::stoul(std::string(port)) > 65535)
      return std::unexpected("invalid port number");
    req.port.assign(port);
  } else if (req.scheme == "ws") {
    req.port = "80";
  } else if (req.scheme == "wss") {
    req.port = "443";
  }
  req.host.assign(host);
  const auto fragment = tail.find('#');
  if (fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  req.target = request_target(tail);
  return req;
}

// A header value may not hold control bytes other than the tab, nor DEL;
// bytes from 128 up (UTF-8 text) are allowed.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) {
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace

Result<ClientRequest> build_client_request(std::string_view url, std::string_view token) {
  auto req = parse_url(url);
  if (!req) return fail(config_error("invalid control url " + quote(url) + ": " + req.error()));
  req->authorization = "Bearer ";
  req->authorization.append(token);
  if (!valid_header_value(req->authorization))
    return fail(config_error("invalid token header: failed to parse header value"));
  req->subprotocol = std::string(kSubprotocol);
  return std::move(*req);
}

std::string detail::host_header(const ClientRequest& req) {
  std::string host = req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host;
  const bool default_port = (req.scheme == "ws" && req.port == "80") ||
                            (req.scheme == "wss" && req.port == "443");
  return default_port ? host : host + ":" + req.port;
}

}  // namespace fenwix
