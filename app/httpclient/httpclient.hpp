// The authenticated request layer: one shared client that stamps every request with the agent token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace httpclient {

struct Response {
  long StatusCode = 0;
  std::string Status;  // "404 Not Found": the code, a blank and the reason phrase as received
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

// Header fields of one request, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

class Transport;

class Client {
 public:
  explicit Client(std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Return the answer to `method` `url` with the JSON body `payload` (already encoded, or none),
  // for any status; or the parse or transport failure. Safe to call from several threads.
  util::Result<Response> Request(const std::string& method, const std::string& url,
                                 const std::optional<std::string>& payload) const;

  const std::string Token;

 private:
  std::unique_ptr<Transport> transport_;
};

// Return a new client carrying `token`.
std::unique_ptr<Client> New(std::string token);

// Return the process-wide client (set at start-up), shared: a client replaced meanwhile lives on
// until every request that holds it has ended.
std::shared_ptr<const Client> Default();
// Make `client` the process-wide client.
void SetDefault(std::unique_ptr<Client> client);

// Return the answer to a request sent with the default HTTP settings and exactly the
// header fields `headers` (and what HTTP itself needs); for callers that build their own request.
util::Result<Response> Send(const std::string& method, const std::string& url, const Headers& headers,
                            const std::optional<std::string>& body);

// Limits beyond the fixed connect and handshake limits (read once from the environment, see README).
struct Limits {
  long stallSeconds = 60;                   // abort when nothing has moved for this long
  long requestSeconds = 300;                // abort a request (redirects included) not answered in full by then
  size_t maxBodyBytes = 32u * 1024 * 1024;  // answers larger than this are refused
};
// Return `url` with the password in its user information shown as "***" ("user:***@host"),
// for every message that names a URL.
std::string Redact(const std::string& url);

// Return the limits in force.
const Limits& CurrentLimits();

}  // namespace httpclient
