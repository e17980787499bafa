/*
 * Keeps a task's progress as a line-based text file named after the task id. Encode writes a magic
 * line, then task, certificate and type lines, one completed or failed line per installation, an
 * optional response line and a final "end". Decode reverses this: it needs the magic line first
 * and "end" to close the record. Write makes the folder and writes the file atomically. ReadAll
 * lists the record files, decodes each and sorts them by task id.
 */
#include "app/taskrecord/taskrecord.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "util/acl.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8path.hpp"

namespace taskrecord {
namespace {

constexpr std::string_view kMagic = "vastrel-task 1";
constexpr std::string_view kSuffix = ".task";

// The whole text must be a number: "12x" and "" both fail.
util::Result<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return util::Fail("not a number: " + std::string(s));
  return v;
}

}  // namespace

std::string Encode(const Record& r) {
  std::string t = std::string(kMagic) + "\n";
  t += "task " + std::to_string(r.taskId) + "\n";
  t += "certificate " + std::to_string(r.certificateId) + "\n";
  // Blanks are escaped too, so a value never holds a space or line feed. Each field stays on one
  // line, and the first blank splits key from value.
  t += "type " + text::PercentEscape(r.taskType, text::Blank::escaped) + "\n";
  for (const auto& i : r.installations) {
    // Both id and type are escaped, so the single blank between them is the only separator Decode
    // looks for.
    t += std::string(i.succeeded ? "completed " : "failed ") + text::PercentEscape(i.id, text::Blank::escaped) + " " +
         text::PercentEscape(i.type, text::Blank::escaped) + "\n";
  }
  // An empty response is left out, and a decoded record then keeps its response empty as well.
  if (!r.response.empty()) t += "response " + text::PercentEscape(r.response, text::Blank::escaped) + "\n";
  t += "end\n";
  return t;
}

util::Result<Record> Decode(std::string_view text) {
  Record r;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A last line without a line feed is ignored, so the loop ends with the "cut short" failure.
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // The first line must be exactly the magic text.
    if (++lineNo == 1) {
      if (line != kMagic) return util::Fail("not a task record");
      continue;
    }
    // Anything after "end" is ignored.
    if (line == "end") return r;
    auto fail = [&](const std::string& why) { return util::Fail("line " + std::to_string(lineNo) + ": " + why); };
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return fail("no value");
    std::string_view key = line.substr(0, sp), raw = line.substr(sp + 1);
    if (key == "completed" || key == "failed") {
      auto sep = raw.find(' ');
      if (sep == std::string_view::npos) return fail("no type");
      auto id = text::PercentUnescape(raw.substr(0, sep));
      auto type = text::PercentUnescape(raw.substr(sep + 1));
      if (!id || !type) return fail("bad escape");
      r.installations.push_back({*id, *type, key == "completed"});
      continue;
    }
    auto value = text::PercentUnescape(raw);
    if (!value) return fail("bad escape");
    // A repeated key overwrites the earlier value.
    if (key == "task" || key == "certificate") {
      auto n = number(*value);
      if (!n) return fail(n.error().message());
      (key == "task" ? r.taskId : r.certificateId) = *n;
    } else if (key == "type") {
      r.taskType = *value;
    } else if (key == "response") {
      r.response = *value;
    } else {
      return fail("unknown key \"" + std::string(key) + "\"");
    }
  }
  // Reached when the text ends before an "end" line, such as a partly written file.
  return util::Fail("the record is cut short");
}

std::string PathOf(const std::string& folder, std::int64_t taskId) {
  return fs::Join(folder, std::to_string(taskId) + std::string(kSuffix));
}

util::Status Write(const std::string& folder, const Record& r) {
  TRY(acl::MakeProtectedDirs(folder));
  return fs::WriteFileAtomic(PathOf(folder, r.taskId), Encode(r));
}

util::Status Remove(const std::string& folder, std::int64_t taskId) { return fs::RemoveFile(PathOf(folder, taskId)); }

std::vector<Found> ReadAll(const std::string& folder) {
  std::vector<Found> found;
  std::error_code ec;
  std::vector<std::string> names;
  // With the error_code form, a missing or unreadable folder yields no entries instead of an
  // exception.
  for (const auto& item : std::filesystem::directory_iterator(utf8path::ToPath(folder), ec)) {
    std::string name = utf8path::ToText(item.path().filename());
    std::error_code kind;
    // Hidden names, non-regular files and symlinks are skipped.
    if (name.ends_with(kSuffix) && !name.starts_with(".") && item.is_regular_file(kind) && !item.is_symlink(kind)) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) {
    std::string path = fs::Join(folder, name);
    auto text = fs::ReadFile(path);
    // A file that cannot be read or decoded is still listed, carrying its failure.
    util::Result<Record> record = text ? Decode(*text) : util::Result<Record>(util::Fail(text.error()));
    // The failure is prefixed with the file's path.
    if (!record) record = util::Fail(util::Wrap(path, record.error()));
    found.push_back({std::move(path), std::move(record)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Failed records sort as task id 0, ahead of real ids, and ties fall back to path order.
    std::int64_t x = a.record ? a.record->taskId : 0, y = b.record ? b.record->taskId : 0;
    return x != y ? x < y : a.path < b.path;
  });
  return found;
}

}  // namespace taskrecord
