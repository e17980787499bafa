#include <sys/socket.h>

#include "app/httpclient/socket.hpp"

namespace httpclient::detail {

curl_socket_t OpenSocket(int family, int type, int protocol) {
  // A pooled connection outlives the request; a program the agent starts must never hold it.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool PeerConnected(curl_socket_t s) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace httpclient::detail
