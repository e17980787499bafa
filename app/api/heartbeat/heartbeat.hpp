// The heartbeat endpoint: tells the server that the agent is alive.
#pragma once

#include "app/httpclient/httpclient.hpp"
#include "util/error.hpp"

namespace heartbeat {

// The agent version sent with every heartbeat.
inline constexpr const char* kVersion = "v" VASTREL_VERSION;

// Post the agent's version; return the failure, if any (with the answer's status).
httpclient::Answer<void> Heartbeat();

}  // namespace heartbeat
