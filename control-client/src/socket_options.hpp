// Socket options shared by both connection kinds.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace fenwix::detail {

// How long a connection's peer may stay silent before the connection is
// given up: a switch host that lost power or a NAT that dropped the flow is
// noticed in about a minute instead of hours. Idle, keepalive probes find
// out (30 s, then 3 probes 10 s apart). Probes only go out while nothing
// waits to be acknowledged, though: with a command in flight it is the
// retransmission timer that decides, about fifteen minutes by the kernel's
// defaults, so the time data may stay unacknowledged is bounded as well.
constexpr int kKeepaliveIdleSeconds = 30;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;
constexpr unsigned kUnacknowledgedLimitMs =
    (kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveProbes) * 1000;

inline void detect_vanished_peer(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs, sizeof(unsigned));
}

}  // namespace fenwix::detail
