// Start-up after a kill, with real files: which tasks are reported, in which words, and what
// stays for the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/taskrecord/taskrecord.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

// Start-up after a kill: every task an agent took and did not report is reported from what its
// record and its journals say; the reports are kept before the journals and records go.
TEST(Recover, EveryTaskTakenIsReportedWithWhatHadBeenDone) {
  unit_test::TempDir temp{"recover"};
  const auto root = temp.root();
  ::chmod(root.c_str(), 0755);
  // Task records, journals, the outbox of kept reports, and a site directory holding the installed
  // file.
  const auto tasks = root / "tasks", journals = root / "journal", outbox = root / "reports", site = root / "site";
  std::filesystem::create_directories(site);
  const std::string target = (site / "cert.pem").string();
  ASSERT_TRUE(fs::WriteFile(target, "NEW\n"));
  // The backup beside the target that task 5's journal names; the test expects its "OLD" content
  // to be put back.
  ASSERT_TRUE(fs::WriteFile((site / ".cert.pem.vastrel-1-1-1.old").string(), "OLD\n"));

  auto put = [&](taskrecord::Record r) { ASSERT_TRUE(taskrecord::Write(tasks.string(), r)); };
  // Record fields run task id, certificate id, type, ended installations (id, type, succeeded) and
  // the stored response. Task 1 should be reported as "web" completed and "api" failed.
  put({1, 61, "CERT_INSTALL", {{"web", "apache", true}, {"api", "nginx", false}}, ""});
  put({2, 61, "CERT_INSTALL", {}, ""});
  put({3, 62, "CSR_UPDATE", {}, ""});
  task::TaskResponse ended;
  ended.Status = "completed";
  // Task 4 already holds a finished response, so recovery is expected to send it unchanged.
  put({4, 61, "CERT_INSTALL", {{"web", "apache", true}}, task::ToJson(ended)});
  put({5, 61, "CERT_INSTALL", {{"web", "apache", true}}, ""});
  // Task 5 was killed during "api": its journal puts the file back.
  journal::Entry e{
      {5, 61, "", ""}, "api", "nginx", false, {{target, true, "", (site / ".cert.pem.vastrel-1-1-1.old").string()}}};
  ASSERT_TRUE(fs::MakeDirs(journals.string()));
  // Task 5's journal records the "api" installation it was killed during, listing the target with
  // its backup.
  ASSERT_TRUE(fs::WriteFile((journals / "5-1-1.journal").string(), journal::Encode(e)));
  // Task 777's journal names a file the configuration does not: not obeyed, not reported.
  journal::Entry planted{{777, 1, "", ""}, "x", "files", false, {{(root / "victim").string(), false, "", ""}}};
  ASSERT_TRUE(fs::WriteFile((root / "victim").string(), "VICTIM\n"));
  // A journal for a task that has no record, naming a file not among the allowed ones.
  ASSERT_TRUE(fs::WriteFile((journals / "777-1-1.journal").string(), journal::Encode(planted)));

  // Only `target` is listed as an allowed file, so the journal naming "victim" must not be acted
  // on.
  manager::recover(journals.string(), tasks.string(), outbox.string(), journal::Allowed{{target}, root.string()});

  std::map<std::int64_t, nlohmann::json> kept;
  for (const auto& f : std::filesystem::directory_iterator(outbox)) {
    auto text = fs::ReadFile(f.path().string());
    ASSERT_TRUE(text);
    // Each kept report is a header naming "task N", a blank line, then the JSON body.
    auto body = text->substr(text->find("\n\n") + 2);
    auto id = std::stoll(text->substr(text->find("task ") + 5));
    kept[id] = nlohmann::json::parse(body);
  }
  const std::map<std::int64_t, std::string> want = {
      {1, "the agent stopped during the task: installations completed: \"web\"; failed: \"api\""},
      {2, "the agent stopped during the task: no installation had ended, no installed file was changed"},
      {3, "the agent stopped during the task"},
      {5, "the agent stopped during the task: installations completed: \"web\"; restored: \"api\""},
  };
  // Tasks 1 through 5 each get one report; task 777 gets none.
  ASSERT_EQ(kept.size(), 5u);
  for (const auto& [id, error] : want) {
    EXPECT_EQ(kept[id]["status"], "failed") << id;
    EXPECT_EQ(kept[id]["report"]["error"], error) << id;
  }
  EXPECT_EQ(kept[4].dump(), nlohmann::json::parse(task::ToJson(ended)).dump()) << "a report ready is sent as it was";
  EXPECT_EQ(*fs::ReadFile(target), "OLD\n");
  EXPECT_EQ(*fs::ReadFile((root / "victim").string()), "VICTIM\n");
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(journals)) left.push_back(f.path().filename().string());
  // Journals of reported tasks are removed; the unobeyed one for task 777 stays.
  EXPECT_EQ(left, std::vector<std::string>{"777-1-1.journal"});
  // Every record goes once its report is kept.
  EXPECT_TRUE(std::filesystem::is_empty(tasks));
}

// Round trip of a record whose ids carry spaces, '%' and a newline, with a negative certificate id
// and a response holding an escaped newline. Malformed texts must each fail with their exact
// message.
TEST(TaskRecord, TextKeepsAnyIdAndRefusesWhatIsNotARecord) {
  taskrecord::Record r{42,
                       -7,
                       "CERT_INSTALL",
                       {{"web front%1", "apache", true}, {"a\nb", "files", false}},
                       "{\"status\":\"failed\",\"report\":{\"error\":\"x\\ny\"}}"};
  auto back = taskrecord::Decode(taskrecord::Encode(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->taskId, 42);
  EXPECT_EQ(back->certificateId, -7);
  ASSERT_EQ(back->installations.size(), 2u);
  EXPECT_EQ(back->installations[0].id, "web front%1");
  EXPECT_TRUE(back->installations[0].succeeded);
  EXPECT_EQ(back->installations[1].id, "a\nb");
  EXPECT_EQ(back->response, r.response);
  const std::string whole = taskrecord::Encode(r);
  // Empty and truncated texts are "cut short", a foreign first line is "not a task record", and a
  // bad number names its line.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "the record is cut short"},
           {"hello\n", "not a task record"},
           {whole.substr(0, whole.size() - 4), "the record is cut short"},
           {"vastrel-task 1\ntask x\nend\n", "line 2: not a number: x"},
       }) {
    auto bad = taskrecord::Decode(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), error);
  }
}

}  // namespace
