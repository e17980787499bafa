#include <gtest/gtest.h>

#include "app/httpclient/json.hpp"
#include "app/task/task_json.hpp"

namespace {

TEST(JsonWrite, QuotesText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                      // cut sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.want) << c.in;
}

TEST(JsonWrite, ReportsAsSent) {
  task::TaskResponse csr{"completed", {}};
  csr.Report.CSRResult = task::CSRResult{850};
  EXPECT_EQ(task::ToJson(csr), R"({"status":"completed","report":{"csr_result":{"duration_ms":850}}})");

  task::TaskResponse failed{"failed", {}};
  failed.Report.Error = "unsupported task type: <x>";
  EXPECT_EQ(task::ToJson(failed), R"({"status":"failed","report":{"error":"unsupported task type: \u003cx\u003e"}})");

  task::TaskResponse empty{"", {}};
  EXPECT_EQ(task::ToJson(empty), R"({"status":"","report":{}})");

  task::TaskResponse install{"completed", {}};
  install.Report.Summary = task::Summary{1, 1, 0, -3};
  install.Report.InstallationsResults.push_back({"web\n1", "iis", 12, ""});
  EXPECT_EQ(task::ToJson(install),
            R"({"status":"completed","report":{"summary":{"total":1,"success":1,"failed":0,"duration_ms":-3},)"
            R"("installations_results":[{"id":"web\n1","type":"iis","duration_ms":12,"message":""}]}})");

  EXPECT_EQ(json::EncodeMap({{"version", "v1.2.2"}}), R"({"version":"v1.2.2"})");
  EXPECT_EQ(json::EncodeMap({{"b", "1"}, {"B", "2"}, {"a", "3"}}), R"({"B":"2","a":"3","b":"1"})");
  EXPECT_EQ(json::EncodeMap({}), "{}");
}

// Reads `body` as a poll answer, keeping only the record's keys as the agent does; returns the
// failure text, or "" on success. Reading the whole value must come to the same.
std::string readPoll(const std::string& body, task::Response& r) {
  auto readWith = [&](std::span<const std::string_view> keys, task::Response& out) -> std::string {
    auto v = json::ParseFirst(body, keys);
    if (!v) return v.error().message();
    auto st = task::FromJson(*v, out);
    return st ? "" : st.error().message();
  };
  task::Response whole;
  std::string failure = readWith(task::ResponseKeys(), r);
  EXPECT_EQ(readWith({}, whole), failure) << body;
  EXPECT_EQ(whole.Task.has_value(), r.Task.has_value()) << body;
  if (whole.Task && r.Task) {
    EXPECT_EQ(whole.Task->ID, r.Task->ID) << body;
    EXPECT_EQ(whole.Task->TaskType, r.Task->TaskType) << body;
  }
  return failure;
}

TEST(JsonRead, PollAnswers) {
  struct Case {
    std::string body;
    bool ok;
    bool hasTask;
    task::Task want;
  } cases[] = {
      {"{}", true, false, {}},
      {"null", true, false, {}},
      {R"({"task":null})", true, false, {}},
      {R"({"task":{}})", true, true, {}},
      {R"({"task":{"id":5,"certificate_id":-7,"task_type":"CSR_UPDATE","status":"new","priority":3,"x":[1]}})",
       true,
       true,
       {5, -7, "CSR_UPDATE", "new", 3}},
      {R"({"TASK":{"ID":9,"Task_Type":"A"}})", true, true, {9, 0, "A", "", 0}},
      {R"({"task":{"id":1,"ID":2}})", true, true, {2, 0, "", "", 0}},  // the later key wins
      {R"({"task":{"id":1,"ID":2,"id":3}})", true, true, {3, 0, "", "", 0}},
      {R"({"task":{"id":1},"task":null,"Task":{"id":4}})", true, true, {4, 0, "", "", 0}},
      {R"({"x":{"task":{"id":1}},"y":[{"task":2}],"task":{"z":{"id":3},"id":4}})", true, true, {4, 0, "", "", 0}},
      {R"({"task":{"id":1,"task_type":null}}  trailing garbage)", true, true, {1, 0, "", "", 0}},
      {R"({"task":{"id":9223372036854775807}})", true, true, {INT64_MAX, 0, "", "", 0}},
      {R"({"task":{"id":-9223372036854775808}})", true, true, {INT64_MIN, 0, "", "", 0}},
      {"", false, false, {}},
      {"   ", false, false, {}},
      {"garbage", false, false, {}},
      {"[]", false, false, {}},
      {"42", false, false, {}},
      {R"({"task":5})", false, false, {}},
      {R"({"task":{"priority":"high"}})", false, false, {}},
      {R"({"task":{"id":1.5}})", false, false, {}},
      {R"({"task":{"id":1e2}})", false, false, {}},
      {R"({"task":{"id":9223372036854775808}})", false, false, {}},
      {R"({"task":{"id":true}})", false, false, {}},
      {R"({"task":{"task_type":5}})", false, false, {}},
      {R"({"task":{"id":1})", false, false, {}},
      {R"({"task":[{"id":1}]})", false, false, {}},
      {R"({"task":{"id":[1]}})", false, false, {}},
      {R"({"x":[1,{"a":]})", false, false, {}},
  };
  for (const auto& c : cases) {
    task::Response r;
    std::string err = readPoll(c.body, r);
    EXPECT_EQ(err.empty(), c.ok) << c.body << " -> " << err;
    if (!c.ok || !err.empty()) continue;
    ASSERT_EQ(r.Task.has_value(), c.hasTask) << c.body;
    if (!c.hasTask) continue;
    EXPECT_EQ(r.Task->ID, c.want.ID) << c.body;
    EXPECT_EQ(r.Task->CertificateID, c.want.CertificateID) << c.body;
    EXPECT_EQ(r.Task->TaskType, c.want.TaskType) << c.body;
    EXPECT_EQ(r.Task->Status, c.want.Status) << c.body;
    EXPECT_EQ(r.Task->Priority, c.want.Priority) << c.body;
  }
}

// An answer as large as the body limit allows is still read, whatever it holds besides the task.
TEST(JsonRead, LargeObjectsAreReadWhole) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"task first", R"({"task":{"id":7,"task_type":"CSR_UPDATE"})"},
      {"task last", "{"},
      {"task inside members", R"({"task":{"task_type":"CSR_UPDATE")"},
  };
  auto members = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + ",{}],";
    text.pop_back();
    return text;
  };
  cases[0].body += "," + members(1000) + "}";
  cases[1].body += members(200'000) + R"(,"task":{"id":7,"task_type":"CSR_UPDATE"}})";
  cases[2].body += "," + members(1000) + R"(,"id":7}})";
  for (const auto& c : cases) {
    task::Response r;
    EXPECT_EQ(readPoll(c.body, r), "") << c.name;
    ASSERT_TRUE(r.Task) << c.name;
    EXPECT_EQ(r.Task->ID, 7) << c.name;
    EXPECT_EQ(r.Task->TaskType, "CSR_UPDATE") << c.name;
  }
  // Deep nesting in a member nobody reads is no danger either.
  task::Response r;
  EXPECT_EQ(readPoll(R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"task":{"id":1}})", r),
            "");
  ASSERT_TRUE(r.Task);
}

}  // namespace
