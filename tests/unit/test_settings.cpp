#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings.hpp"
#include "util/envvar.hpp"

namespace {

// Sets or removes variables for one test and puts back what was there before.
class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        envvar::Set(it->first, *it->second);
      } else {
        envvar::Unset(it->first);
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, envvar::Lookup(name));
    if (value) {
      envvar::Set(name, *value);
    } else {
      envvar::Unset(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Settings, EachTextIsReadFromItsVariableAtTheCall) {
  struct Case {
    const char* variable;
    std::function<std::string()> read;
  };
  const Case cases[] = {
      {"API_URL", settings::ApiUrl},       {"API_TOKEN", settings::ApiToken}, {"ORG", settings::Org},
      {"COUNTRY", settings::Country},      {"STATE", settings::State},        {"LOCALITY", settings::Locality},
      {"SSL_CERT_FILE", settings::CaFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    Environment env;
    env.set(c.variable, std::nullopt);
    EXPECT_EQ(c.read(), "");
    env.set(c.variable, "first value");
    EXPECT_EQ(c.read(), "first value");
    env.set(c.variable, "second value");  // a later value is seen: nothing is kept
    EXPECT_EQ(c.read(), "second value");
  }
  // The names handed on and shown in messages are the variables read.
  Environment env;
  env.set(settings::kApiToken, "token");
  env.set(settings::kOrg, "org");
  env.set(settings::kCountry, "ES");
  env.set(settings::kState, "state");
  env.set(settings::kLocality, "town");
  env.set(settings::kApiUrl, "http://127.0.0.1:1");
  EXPECT_EQ(settings::ApiToken() + settings::Org() + settings::Country() + settings::State() + settings::Locality() +
                settings::ApiUrl(),
            "tokenorgESstatetownhttp://127.0.0.1:1");
}

// Windows' variable names ignore letter case: HTTPS_PROXY and https_proxy are one variable there.
#ifndef _WIN32
TEST(Settings, ProxyUpperCaseWinsUnlessEmpty) {
  struct Case {
    const char* upper;
    const char* lower;
    std::function<std::string()> read;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "https_proxy", settings::HttpsProxy},
      {"HTTP_PROXY", "http_proxy", settings::HttpProxy},
      {"NO_PROXY", "no_proxy", settings::NoProxy},
  };
  struct Values {
    std::optional<std::string> upper, lower;
    std::string want;
  };
  const Values values[] = {
      {std::nullopt, std::nullopt, ""},
      {"U", std::nullopt, "U"},
      {std::nullopt, "l", "l"},
      {"U", "l", "U"},
      {"", "l", "l"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(c.upper) + "=" + v.upper.value_or("(unset)") + " " + c.lower + "=" +
                   v.lower.value_or("(unset)"));
      Environment env;
      env.set(c.upper, v.upper);
      env.set(c.lower, v.lower);
      EXPECT_EQ(c.read(), v.want);
    }
  }
}
#endif

// The CSR subject comes from these variables: text outside ASCII (from a UTF-8 .env) and an empty
// value set on purpose read back exactly as set, on every platform.
TEST(Settings, ValuesReadBackExactlyAsSet) {
  const std::function<std::optional<std::string>()> lookup = [] { return envvar::Lookup("LOCALITY"); };
  for (const std::string value : {"M\xC3\xA1laga", "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92", ""}) {
    SCOPED_TRACE(value);
    Environment env;
    env.set("LOCALITY", value);
    EXPECT_EQ(settings::Locality(), value);
    EXPECT_EQ(lookup(), std::optional<std::string>(value));
    env.set("LOCALITY", std::nullopt);
    EXPECT_EQ(lookup(), std::nullopt);
  }
}

TEST(Settings, NumbersCountOnlyWhenPositive) {
  const std::function<std::optional<long>()> readers[] = {settings::HttpStallSeconds, settings::HttpRequestSeconds,
                                                          settings::HttpMaxBodyBytes};
  const char* names[] = {"VASTREL_HTTP_STALL_SECONDS", "VASTREL_HTTP_REQUEST_SECONDS", "VASTREL_HTTP_MAX_BODY_BYTES"};
  struct Case {
    std::optional<std::string> text;
    std::optional<long> want;
  };
  // The limits take the number a value starts with, as they always have.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12", 12},
      {" 7", 7},
      {"12abc", 12},
      {"99999999999999999999", std::nullopt},
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(names[i]) + "=" + c.text.value_or("(unset)"));
      Environment env;
      env.set(names[i], c.text);
      EXPECT_EQ(readers[i](), c.want);
    }
  }

  // The log size takes a whole positive decimal or nothing.
  struct LogCase {
    std::optional<std::string> text;
    std::optional<std::uint64_t> want;
  };
  const LogCase logCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"100", 100},
      {"100x", std::nullopt},
      {" 5", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : logCases) {
    SCOPED_TRACE("VASTREL_LOG_MAX_BYTES=" + c.text.value_or("(unset)"));
    Environment env;
    env.set("VASTREL_LOG_MAX_BYTES", c.text);
    EXPECT_EQ(settings::LogMaxBytes(), c.want);
  }
}

}  // namespace
