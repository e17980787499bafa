// The Prometheus text file: label values escaped, samples of what the state holds.
#include <gtest/gtest.h>

#include <string>

#include "app/metrics/metrics_internal.hpp"
#include "app/state/state_internal.hpp"

namespace {

TEST(Metrics, LabelValuesAreEscaped) {
  state::State s;
  s.installations.push_back({7, "a\"b\\c\nd", "files", false, 5, "x", 0, {}});
  std::string text = metrics::Render(s, {{7, 1800000000}}, 2);
  EXPECT_NE(
      text.find(
          "vastrel_installation_success{certificate_id=\"7\",installation=\"a\\\"b\\\\c\\nd\",type=\"files\"} 0\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("vastrel_certificate_not_after_timestamp_seconds{certificate_id=\"7\"} 1800000000\n"),
            std::string::npos);
  // Never succeeded: no last-success sample rather than a zero time.
  EXPECT_EQ(text.find("vastrel_installation_last_success_timestamp_seconds{"), std::string::npos);
  EXPECT_NE(text.find("vastrel_reports_waiting 2\n"), std::string::npos);
}

}  // namespace
