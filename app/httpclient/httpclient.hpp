// The authenticated request layer: one shared client that stamps every request with the agent token.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A request the server did not take: its error (the message a user is shown), the answer's
// status code (0 when no answer came) and the pause it asked for in Retry-After, if any.
struct Failure {
  Failure() = default;
  Failure(util::Error e) : error(std::move(e)) {}  // NOLINT: a plain error is a failure without an answer
  util::Error error;
  long status = 0;
  std::optional<std::chrono::seconds> retryAfter;
};

// The result of a server call whose caller judges how the server refused.
template <typename T>
using Answer = std::expected<T, Failure>;

// Return the failure `message` for answer `resp`, with its status and its Retry-After (read at `now`).
Failure Refused(std::string message, const Response& resp,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Return how long Retry-After `value` asks to wait at `now`: delay-seconds ("120") or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT"); a date in the past is no wait (0 s). Nothing for any other text.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace httpclient
