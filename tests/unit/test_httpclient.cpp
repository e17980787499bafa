#include <gtest/gtest.h>

#include "app/httpclient/httpclient.hpp"

namespace {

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
