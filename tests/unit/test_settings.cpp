#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings.hpp"
#include "util/envvar.hpp"
#include "util/text.hpp"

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
      {"API_URL", settings::ApiUrl},
      {"API_TOKEN", settings::ApiToken},
      {"ORG", settings::Org},
      {"COUNTRY", settings::Country},
      {"STATE", settings::State},
      {"LOCALITY", settings::Locality},
      {"SSL_CERT_FILE", settings::CaFile},
      {"VASTREL_SYSTEMD_UNIT_DIR", settings::SystemdUnitDir},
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

// Every number is read strictly: a whole positive decimal and nothing else. Anything else set gives
// nothing (the caller's default) and one warning line naming the variable, so that "5m" is never
// taken for 5 seconds without a word.
TEST(Settings, NumbersAreWholePositiveDecimalsOrWarnedAbout) {
  struct Reader {
    const char* name;
    std::function<std::optional<std::uint64_t>()> read;
    std::uint64_t max;
  };
  const auto asUnsigned = [](std::optional<long> n) -> std::optional<std::uint64_t> {
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
  };
  const std::uint64_t longMax = std::numeric_limits<long>::max();
  const Reader readers[] = {
      {"VASTREL_HTTP_STALL_SECONDS", [&] { return asUnsigned(settings::HttpStallSeconds()); }, longMax},
      {"VASTREL_HTTP_REQUEST_SECONDS", [&] { return asUnsigned(settings::HttpRequestSeconds()); }, longMax},
      {"VASTREL_HTTP_MAX_BODY_BYTES", [&] { return asUnsigned(settings::HttpMaxBodyBytes()); }, longMax},
      {"VASTREL_LOG_MAX_BYTES", settings::LogMaxBytes, std::numeric_limits<std::uint64_t>::max()},
  };
  constexpr const char* kNotANumber = "is not a whole number above 0";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> want;
    const char* warning;  // the end of the warning line, or nullptr for none
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"1", 1, nullptr},
      {"12", 12, nullptr},
      {"0", std::nullopt, kNotANumber},
      {"-5", std::nullopt, kNotANumber},
      {"+5", std::nullopt, kNotANumber},
      {"abc", std::nullopt, kNotANumber},
      {"5m", std::nullopt, kNotANumber},
      {"12abc", std::nullopt, kNotANumber},
      {" 7", std::nullopt, kNotANumber},
      {"7 ", std::nullopt, kNotANumber},
      {"1.5", std::nullopt, kNotANumber},
      {"0x10", std::nullopt, kNotANumber},
      {"9\x1b", std::nullopt, kNotANumber},
      {"99999999999999999999", std::nullopt, kNotANumber},  // beyond every integer type
  };
  for (const auto& r : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + "=" + c.text.value_or("(unset)"));
      Environment env;
      env.set(r.name, c.text);
      testing::internal::CaptureStderr();
      auto got = r.read();
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.want);
      if (c.warning) {
        EXPECT_EQ(err, "warning: " + std::string(r.name) + "=\"" + text::Visible(*c.text) + "\" " + c.warning +
                           "; the default is used\n");
      } else {
        EXPECT_EQ(err, "");
      }
    }
    // The largest number the reader's type holds is taken; one more is refused as too large.
    SCOPED_TRACE(r.name);
    Environment env;
    env.set(r.name, std::to_string(r.max));
    EXPECT_EQ(r.read(), r.max);
    if (r.max < std::numeric_limits<std::uint64_t>::max()) {
      env.set(r.name, std::to_string(r.max + 1));
      testing::internal::CaptureStderr();
      EXPECT_EQ(r.read(), std::nullopt);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: " + std::string(r.name) + "=\"" +
                                                            std::to_string(r.max + 1) +
                                                            "\" is too large; the default is used\n");
    }
  }
}

}  // namespace
