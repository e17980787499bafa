// HTTP over libcurl: proxies chosen by hand, loopback never proxied, bounded waits and body size.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/httpclient/httpclient.hpp"
#include "app/httpclient/socket.hpp"
#include "app/settings/settings.hpp"
#include "util/date.hpp"
#include "util/text.hpp"

namespace httpclient {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTlsHandshakeSeconds = 10;
constexpr long kMaxRequests = 10;  // the first request and nine redirects
constexpr long kIdleConnectionSeconds = 90;

// Owners of libcurl's handles: each is released once, on every path.
struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
struct UrlCleanup {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, TextFree>;

// Append `field` to `list`; a failed append leaves the list as it was.
void append(HeaderList& list, const char* field) {
  curl_slist* head = curl_slist_append(list.get(), field);
  if (head != nullptr && head != list.get()) {
    (void)list.release();
    list.reset(head);
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ProxySettings {
  std::string https, http, noProxy;
};

// Read once, at the first request.
const ProxySettings& proxySettings() {
  static const ProxySettings s{settings::HttpsProxy(), settings::HttpProxy(), settings::NoProxy()};
  return s;
}

bool isLoopback(std::string host) {
  host = text::LowerAscii(std::move(host));
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string methodWord(const std::string& method) { return text::TitleAscii(method); }

struct ParsedUrl {
  std::string scheme, host, port;
};

// Return the scheme, host and port of `url`, the parse failure, or the "unsupported protocol scheme" failure.
util::Result<ParsedUrl> parseUrl(const std::string& method, const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return util::Fail("parse \"" + Redact(url) + "\": the URL contains a control character");
  std::string scheme;
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon) {
    scheme = text::LowerAscii(url.substr(0, colon));
  }
  if (scheme != "http" && scheme != "https")
    return util::Fail(methodWord(method) + " \"" + Redact(url) + "\": unsupported protocol scheme \"" + scheme + "\"");
  UrlHandle h(curl_url());
  if (!h) return util::Fail("parse \"" + Redact(url) + "\": " + curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0);
  ParsedUrl parsed{scheme, {}, {}};
  if (rc == CURLUE_OK) {
    auto part = [&h](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      CURLUcode got = curl_url_get(h.get(), which, &text, flags);
      CurlText owned(text);
      return got == CURLUE_OK && owned ? std::string(owned.get()) : std::string();
    };
    parsed.host = text::LowerAscii(part(CURLUPART_HOST, 0));
    parsed.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  if (rc != CURLUE_OK) return util::Fail("parse \"" + Redact(url) + "\": " + curl_url_strerror(rc));
  return parsed;
}

bool sameOrigin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Header fields that carry credentials: sent only to the origin of the request's own URL.
bool isCredential(const std::string& name) {
  std::string n = text::LowerAscii(name);
  return n == "x-vt-agent-token" || n == "authorization" || n == "cookie";
}

using Clock = std::chrono::steady_clock;

// One HTTP transfer: a request and its answer, one hop of a request that may be redirected.
struct Transfer {
  Response response;
  size_t limit = 0;
  bool tooLarge = false;
  bool skippedRedirectBody = false;  // a redirect's body was cut short: it is never read
  Clock::time_point requestStart;    // the whole request, redirects included
  Clock::time_point start;           // this transfer
  long requestSeconds = 0;
  long stallSeconds = 0;
  bool https = false;
  CURL* handle = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the socket opened for this transfer, if any
  Clock::time_point tcpUp{};               // when that socket was first seen connected
  bool connected = false;                  // that socket connected (and secured)
  curl_off_t moved = -1;                   // bytes sent and received when last seen
  size_t headerBytes = 0;
  Clock::time_point lastMove{};
  std::string timeout;  // set when one of the limits ended the transfer
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Transfer*>(user);
  ex->headerBytes += size * n;
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx): start afresh.
    ex->response.Header.clear();
    auto sp = line.find(' ');
    ex->response.Status = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  } else if (auto c = line.find(':'); c != std::string::npos) {
    std::string value = line.substr(c + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    ex->response.Header.emplace_back(line.substr(0, c), value);
  }
  return size * n;
}

std::string wholeRequestText(long seconds) {
  return "no complete answer within " + std::to_string(seconds) + " s (the limit for a whole request)";
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Transfer*>(user);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
  char* location = nullptr;
  if (isRedirect(code) && curl_easy_getinfo(ex->handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    // A redirect that will be followed: its body is not needed, so it is not kept.
    ex->skippedRedirectBody = true;
    return 0;
  }
  if (ex->response.Body.size() + len > ex->limit) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (ex->response.Body.empty()) {
    // Room for the announced length at once (within the limit), rather than growing step by step.
    curl_off_t announced = -1;
    curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) ex->response.Body.reserve(std::min(static_cast<size_t>(announced), ex->limit));
  }
  ex->response.Body.append(data, len);
  return len;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Transfer*>(user);
  ex->socket = detail::OpenSocket(address->family, address->socktype, address->protocol);
  return ex->socket;
}

// Holds the request to its limits: the whole request to its own, the TCP connect and the TLS
// handshake each to theirs, and then a transfer on which nothing moves to the stall limit.
// libcurl records no connect time until the handshake is over, so the socket itself tells
// when TCP is up. libcurl calls this about once a second even when nothing arrives.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* ex = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (now - ex->requestStart >= std::chrono::seconds(ex->requestSeconds)) {
    ex->timeout = wholeRequestText(ex->requestSeconds);
    return 1;
  }
  // No socket of its own (yet, or a reused connection): only the stall limit applies.
  if (ex->socket != CURL_SOCKET_BAD && !ex->connected) {
    curl_off_t connected = 0, secured = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (connected <= 0 || (ex->https && secured <= 0)) {
      bool tcpUp = ex->tcpUp != Clock::time_point{};
      if (!tcpUp && detail::PeerConnected(ex->socket)) {
        ex->tcpUp = now;
        tcpUp = true;
      }
      if (!tcpUp && now - ex->start > std::chrono::seconds(kConnectTimeoutSeconds)) {
        ex->timeout = "Connection timed out after " + std::to_string(kConnectTimeoutSeconds * 1000) + " milliseconds";
        return 1;
      }
      if (tcpUp && ex->https && now - ex->tcpUp > std::chrono::seconds(kTlsHandshakeSeconds)) {
        ex->timeout = "SSL connection timeout";
        return 1;
      }
      return 0;
    }
    ex->connected = true;
    ex->lastMove = now;
  }
  curl_off_t moved = dlnow + ulnow + static_cast<curl_off_t>(ex->headerBytes);
  if (moved != ex->moved) {
    ex->moved = moved;
    ex->lastMove = now;
  } else if (now - ex->lastMove >= std::chrono::seconds(ex->stallSeconds)) {
    ex->timeout = "nothing received for " + std::to_string(ex->stallSeconds) + " s";
    return 1;
  }
  return 0;
}

}  // namespace

// A pool of curl handles: each keeps its connections open for reuse; two threads never share one.
class Transport {
 public:
  Transport() { globalInit(); }

  // Redirects are followed here rather than by libcurl, so that the credentials go only to
  // the origin of the request's own URL and HTTPS is never given up for plain HTTP.
  util::Result<Response> Send(const std::string& method, const std::string& url, const Headers& headers,
                              const std::optional<std::string>& body) {
    ParsedUrl origin;
    TRY_ASSIGN(origin, parseUrl(method, url));
    auto fail = [&](const std::string& cause) {
      return util::Fail(methodWord(method) + " \"" + Redact(url) + "\": " + cause);
    };

    // The handle goes back to the pool on every path, keeping its connections for the next request.
    struct Lease {
      Transport* t;
      EasyHandle handle;
      ~Lease() {
        if (handle) t->give(std::move(handle));
      }
    } lease{this, take()};
    if (!lease.handle) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    CURL* h = lease.handle.get();

    const auto requestStart = Clock::now();
    std::string hopUrl = url, hopMethod = method;
    std::optional<std::string> hopBody = body;
    ParsedUrl hop = origin;
    Headers withoutCredentials;
    for (const auto& field : headers)
      if (!isCredential(field.first)) withoutCredentials.push_back(field);

    for (long requests = 1;; ++requests) {
      Transfer ex;
      ex.requestStart = requestStart;
      std::string cause;
      CURLcode rc = perform(h, hopUrl, hop, hopMethod, sameOrigin(hop, origin) ? headers : withoutCredentials, hopBody,
                            ex, cause);
      long code = ex.response.StatusCode;
      if (rc == CURLE_WRITE_ERROR && ex.tooLarge) {
        // The body of an answer other than 200 is never read, so its size does not matter.
        if (code != 200) return std::move(ex.response);
        return fail("answer body larger than " + std::to_string(ex.limit) + " bytes");
      }
      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.skippedRedirectBody)) return fail(cause);

      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (!isRedirect(code) || location == nullptr) return std::move(ex.response);
      if (requests == kMaxRequests) return fail("stopped after " + std::to_string(kMaxRequests) + " redirects");

      std::string next = location;
      auto parsed = parseUrl(hopMethod, next);
      if (!parsed) return fail("redirect to \"" + Redact(next) + "\": " + parsed.error().message());
      if (hop.scheme == "https" && parsed->scheme == "http")
        return fail("redirect to \"" + Redact(next) + "\" refused: it would leave HTTPS for plain HTTP");
      // As browsers do: 301, 302 and 303 repeat anything but GET and HEAD as a GET without body.
      if (code != 307 && code != 308 && hopMethod != "GET" && hopMethod != "HEAD") {
        hopMethod = "GET";
        hopBody.reset();
      }
      hopUrl = next;
      hop = *parsed;
    }
  }

 private:
  // Run one transfer of the request (one HTTP exchange) on `h`; on failure `cause` says why.
  CURLcode perform(CURL* h, const std::string& url, const ParsedUrl& parsed, const std::string& method,
                   const Headers& headers, const std::optional<std::string>& body, Transfer& ex, std::string& cause) {
    const Limits& limits = CurrentLimits();
    ex.limit = limits.maxBodyBytes;
    ex.requestSeconds = limits.requestSeconds;
    ex.stallSeconds = limits.stallSeconds;
    ex.https = parsed.scheme == "https";
    ex.start = Clock::now();
    ex.lastMove = ex.start;
    ex.handle = h;

    curl_easy_reset(h);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds + kTlsHandshakeSeconds);
    // A backstop only: the progress callback ends the request at its limit first.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(limits.requestSeconds) -
                                                                      (ex.start - ex.requestStart));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1) + 5000));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger pieces of a large answer
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = settings::CaFile(); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);

    // The proxy is always set explicitly: libcurl alone would ignore an upper-case HTTP_PROXY.
    const auto& proxy = proxySettings();
    std::string proxyUrl = isLoopback(parsed.host) ? "" : (ex.https ? proxy.https : proxy.http);
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());

    HeaderList list = headerList(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    setMethod(h, method, body);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);  // the list is freed when this returns
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.StatusCode);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) cause = failureCause(rc, errorText, ex, limits);
    return rc;
  }

  // Return the header fields of `headers` as curl sends them, without a default Accept or Expect.
  static HeaderList headerList(const Headers& headers) {
    HeaderList list;
    for (const auto& [name, value] : headers) {
      // "Name;" is curl's way to send a field with an empty value.
      std::string field = value.empty() ? name + ";" : name + ": " + value;
      append(list, field.c_str());
    }
    bool hasAccept = std::any_of(headers.begin(), headers.end(), [](const auto& f) { return f.first == "Accept"; });
    if (!hasAccept) append(list, "Accept:");  // no default Accept
    append(list, "Expect:");
    return list;
  }

  // Set `method` and `body` (if any) on `h`.
  static void setMethod(CURL* h, const std::string& method, const std::optional<std::string>& body) {
    if (method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Return why transfer `ex` failed with `rc`: one of our limits, else libcurl's own words.
  static std::string failureCause(CURLcode rc, const char* errorText, const Transfer& ex, const Limits& limits) {
    if (!ex.timeout.empty()) return ex.timeout;
    if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() - ex.requestStart >= std::chrono::seconds(limits.requestSeconds))
      return wholeRequestText(limits.requestSeconds);
    return errorText[0] ? errorText : curl_easy_strerror(rc);
  }

  EasyHandle take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return EasyHandle(curl_easy_init());
    EasyHandle h = std::move(idle_.back());
    idle_.pop_back();
    return h;
  }
  void give(EasyHandle h) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(h));
  }

  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

std::string Redact(const std::string& url) {
  // The user information ends at the last "@" of the authority, which ends at the first "/",
  // "?" or "#"; a URL without "://" (one that will not parse) is read the same way from its start.
  auto scheme = url.find("://");
  size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority) return url;
  size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

const Limits& CurrentLimits() {
  static const Limits limits{settings::HttpStallSeconds().value_or(60), settings::HttpRequestSeconds().value_or(300),
                             static_cast<size_t>(settings::HttpMaxBodyBytes().value_or(32L * 1024 * 1024))};
  return limits;
}

}  // namespace httpclient

namespace httpclient {

Client::Client(std::string token) : Token(std::move(token)), transport_(std::make_unique<Transport>()) {}
Client::~Client() = default;

util::Result<Response> Client::Request(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& payload) const {
  Headers headers{{"Content-Type", "application/json"}, {"X-VT-AGENT-TOKEN", Token}, {"Accept", "application/json"}};
  return transport_->Send(method, url, headers, payload);
}

std::unique_ptr<Client> New(std::string token) { return std::make_unique<Client>(std::move(token)); }

namespace {
// The shared client, made on first use when start-up has set none; the loop and the heartbeat
// thread may both ask for it first.
std::mutex defaultMu;
std::shared_ptr<const Client> defaultClient;
}  // namespace

std::shared_ptr<const Client> Default() {
  std::lock_guard lock(defaultMu);
  if (!defaultClient) defaultClient = New("");
  return defaultClient;
}

void SetDefault(std::unique_ptr<Client> client) {
  std::lock_guard lock(defaultMu);
  defaultClient = std::move(client);
}

util::Result<Response> Send(const std::string& method, const std::string& url, const Headers& headers,
                            const std::optional<std::string>& body) {
  // Its own connections, apart from those of the shared client.
  static Transport own;
  return own.Send(method, url, headers, body);
}

}  // namespace httpclient

namespace httpclient {
namespace {

// Return the digits of `s` from `pos` (exactly `n` of them) as a number, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// Return the time of the IMF-fixdate `s` ("Sun, 06 Nov 1994 08:49:37 GMT"), or nothing.
std::optional<std::chrono::system_clock::time_point> imfDate(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, " 0..4, day 5..6, month 8..10, year 12..15, time 17..24, " GMT" 25..28.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k)
    if (s.substr(8, 3) == kMonths[k]) month = k + 1;
  const int day = digits(s, 5, 2), year = digits(s, 12, 4), hh = digits(s, 17, 2), mm = digits(s, 20, 2),
            ss = digits(s, 23, 2);
  if (month == 0 || day < 1 || day > 31 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60)
    return std::nullopt;
  const std::int64_t secs =
      date::DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace

std::optional<std::chrono::seconds> RetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = text::TrimBytes(value, " \t");
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Anything beyond a day is as good as a day to every caller; the digits need not fit.
    if (value.size() > 9) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  auto at = imfDate(value);
  if (!at) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(*at - now);
  return std::max(left, std::chrono::seconds(0));
}

Failure Refused(std::string message, const Response& resp, std::chrono::system_clock::time_point now) {
  Failure f{util::Error(std::move(message))};
  f.status = resp.StatusCode;
  for (const auto& [name, value] : resp.Header) {
    if (text::LowerAscii(name) == "retry-after") f.retryAfter = RetryAfter(value, now);
  }
  return f;
}

}  // namespace httpclient
