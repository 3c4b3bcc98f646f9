// The upgrade request of an outbound connection, past what
// `build_client_request` (client.hpp) gives: the pieces the connection
// attempt needs when it sends the request.
// Internal to the client library.
#pragma once

#include <string>

namespace fenwix {

struct ClientRequest;

namespace detail {

// The Host header: the host (an IPv6 literal in brackets) followed by the
// port, unless the port is the scheme's default.
std::string host_header(const ClientRequest& req);

}  // namespace detail
}  // namespace fenwix
