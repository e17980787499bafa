#include "app/httpclient/socket.hpp"

namespace httpclient::detail {

curl_socket_t OpenSocket(int family, int type, int protocol) {
  // Not inheritable by default: the process facility hands a child its standard handles only.
  return ::socket(family, type, protocol);
}

bool PeerConnected(curl_socket_t s) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace httpclient::detail
