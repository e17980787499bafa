#include <algorithm>
#include <cstdio>
#include <thread>

#include "util/cmdline.hpp"
#include "util/envvar.hpp"
#include "util/process.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace process {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> executableExtensions() {
  std::string pathext = envvar::Get("PATHEXT");
  std::vector<std::string> exts;
  for (auto& e : split(pathext, ';')) {
    e = lower(e);
    if (!e.empty() && e[0] != '.') e = "." + e;
    exts.push_back(e);
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// Return `file` itself when it already has an executable extension, else `file` with the first that exists.
std::string findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  auto dot = file.find_last_of('.');
  auto slash = file.find_last_of("\\/");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = lower(file.substr(dot));
    if (std::find(exts.begin(), exts.end(), ext) != exts.end() && isFile(file)) return file;
  }
  for (const auto& e : exts)
    if (isFile(file + e)) return file + e;
  return {};
}

std::string exitText(DWORD code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char buf[32];
  std::snprintf(buf, sizeof buf, "exit status 0x%lx", static_cast<unsigned long>(code));
  return buf;
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name) {
  auto exts = executableExtensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto f = findExecutable(name, exts); !f.empty()) return f;
    return util::Fail("exec: \"" + name + "\": file does not exist");
  }
  for (const auto& dir : split(envvar::Get("PATH"), ';')) {
    std::string d = dir;
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (auto f = findExecutable(d + "\\" + name, exts); !f.empty()) return f;
  }
  return util::Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline) {
  Outcome outcome;
  auto found = LookPath(name);
  if (!found) {
    outcome.status = util::Fail(found.error());
    return outcome;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  win::Handle readEnd, writeEnd;
  if (output == Output::collect) {
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) {
      outcome.status = util::Fail("pipe: " + win::ErrorText(GetLastError()));
      return outcome;
    }
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  }

  std::vector<std::string> all{name};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = utf16::Widen(cmdline::Join(all));
  std::wstring application = utf16::Widen(*found);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = output == Output::collect ? writeEnd.get() : nul.get();
  si.hStdError = si.hStdOutput;

  // A job object, so that nothing the program starts outlives a deadline kill.
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    outcome.status = util::Fail("exec: \"" + name + "\": " + win::ErrorText(GetLastError()));
    return outcome;
  }
  win::Handle processHandle(pi.hProcess);
  win::Handle threadHandle(pi.hThread);
  if (job) AssignProcessToJobObject(job.get(), processHandle.get());
  ResumeThread(threadHandle.get());
  writeEnd.reset();  // only the child holds the write end now

  std::thread reader;
  if (output == Output::collect) {
    reader = std::thread([&] {
      char buf[65536];
      DWORD got = 0;
      while (ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) outcome.output.append(buf, got);
    });
  }

  DWORD wait = deadline ? static_cast<DWORD>(std::min<long long>(deadline->count(), INFINITE - 1)) : INFINITE;
  const auto started = std::chrono::steady_clock::now();
  if (WaitForSingleObject(processHandle.get(), wait) == WAIT_TIMEOUT) {
    outcome.timedOut = true;
    if (job) TerminateJobObject(job.get(), 1);
    else TerminateProcess(processHandle.get(), 1);
    WaitForSingleObject(processHandle.get(), INFINITE);
  }
  if (reader.joinable()) {
    // Anything the program started and left holding the pipe must not keep us waiting.
    if (job) TerminateJobObject(job.get(), 1);
    reader.join();
  }
  if (deadline && std::chrono::steady_clock::now() - started >= *deadline) outcome.timedOut = true;
  DWORD code = 0;
  GetExitCodeProcess(processHandle.get(), &code);
  if (code != 0) outcome.status = util::Fail(exitText(code));
  return outcome;
}

}  // namespace process
