// The two socket calls the HTTP layer makes itself, whose form differs by platform (internal to
// the module).
#pragma once

#include <curl/curl.h>

namespace httpclient::detail {

// Return a new socket for libcurl, never inherited by a program the agent starts.
curl_socket_t OpenSocket(int family, int type, int protocol);

// Return true when socket `s` is connected to its peer.
bool PeerConnected(curl_socket_t s);

}  // namespace httpclient::detail
