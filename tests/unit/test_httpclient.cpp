#include <gtest/gtest.h>

#include "app/httpclient/httpclient.hpp"

namespace {

TEST(HttpClient, RetryAfterInSecondsOrAsAnHttpDate) {
  using std::chrono::seconds;
  // 2026-12-17 14:00:00 UTC.
  const auto now = std::chrono::system_clock::time_point(seconds(1797516000));
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  } cases[] = {
      {"3", seconds(3)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"99999999999999999999", seconds(86400)},  // more than fits: a day is as long as any caller waits
      {"Thu, 17 Dec 2026 14:05:00 GMT", seconds(300)},
      {"Thu, 17 Dec 2026 13:00:00 GMT", seconds(0)},  // passed already
      {"Fri, 01 Jan 2027 00:00:00 GMT", seconds(1245600)},
      {"Thu, 17 Dec 2026 14:05:00 UTC", std::nullopt},
      {"17 Dec 2026 14:05:00 GMT", std::nullopt},
      {"Thu, 17 Dex 2026 14:05:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(httpclient::RetryAfter(c.value, now), c.wait) << c.value;

  // Read from an answer whatever the letter case of the field's name.
  httpclient::Response resp;
  resp.StatusCode = 429;
  resp.Header = {{"Content-Type", "text/plain"}, {"retry-AFTER", "7"}};
  auto f = httpclient::Refused("API error: 429 Too Many Requests", resp, now);
  EXPECT_EQ(f.status, 429);
  EXPECT_EQ(f.retryAfter, seconds(7));
  EXPECT_EQ(f.error.message(), "API error: 429 Too Many Requests");
  resp.Header.clear();
  EXPECT_FALSE(httpclient::Refused("x", resp, now).retryAfter);
}

TEST(HttpClient, PasswordsInUrlsAreNeverShown) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://user:secret@host/x", "http://user:***@host/x"},
      {"https://user:p%40ss@host:8443/a?b=c@d", "https://user:***@host:8443/a?b=c@d"},
      {"http://a:b@c@host/", "http://a:***@host/"},
      {"http://us:er:pw@host", "http://us:***@host"},
      {"user:secret@host/get-task", "user:***@host/get-task"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/x?u=a:b@c", "http://host:8080/x?u=a:b@c"},
      {"http://host/users/a@b", "http://host/users/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(httpclient::Redact(c.url), c.shown) << c.url;

  // Every failure message: transport, parse, unsupported scheme.
  auto client = httpclient::New("tok");
  struct Failure {
    std::string url, start;
  } failures[] = {
      {"http://user:secret@127.0.0.1:1/get-task", "Get \"http://user:***@127.0.0.1:1/get-task\": "},
      {"http://user:secret@127.0.0.1:1/\x01", "parse \"http://user:***@127.0.0.1:1/\x01\": "},
      {"user:secret@127.0.0.1:1/get-task", "Get \"user:***@127.0.0.1:1/get-task\": unsupported protocol scheme"},
  };
  for (const auto& f : failures) {
    auto r = client->Request("GET", f.url, std::nullopt);
    ASSERT_FALSE(r) << f.url;
    EXPECT_EQ(r.error().message().rfind(f.start, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
}

TEST(HttpClient, AReplacedSharedClientLivesUntilItsHolderLetsGo) {
  httpclient::SetDefault(httpclient::New("first"));
  auto held = httpclient::Default();  // a request in progress on another thread
  httpclient::SetDefault(httpclient::New("second"));
  EXPECT_EQ(held->Token, "first");
  EXPECT_EQ(httpclient::Default()->Token, "second");
  httpclient::SetDefault(httpclient::New(""));
}

}  // namespace
