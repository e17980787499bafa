#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "util/cmdline.hpp"
#include "util/envvar.hpp"
#include "util/process.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace process {
namespace {

// The jobs of the programs that Run is waiting for, so that a stop ends them all. (When the
// agent's process ends, its job handles close and kill-on-close ends them too; ending them
// at the stop request does not wait for that.)
std::mutex& jobsMutex() {
  static std::mutex m;
  return m;
}
std::set<HANDLE>& liveJobs() {
  static std::set<HANDLE> jobs;
  return jobs;
}

// Keeps `job` in the live set while it exists.
class LiveJob {
 public:
  explicit LiveJob(HANDLE job) : job_(job) {
    std::lock_guard<std::mutex> lock(jobsMutex());
    liveJobs().insert(job_);
  }
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;
  ~LiveJob() {
    std::lock_guard<std::mutex> lock(jobsMutex());
    liveJobs().erase(job_);
  }

 private:
  HANDLE job_;
};

// How long the output is still read after the job is terminated. Terminating the job ends
// every process in it at once and the system closes their ends of the pipe; a holder that
// remains was never in the job and will not close it on any time scale worth waiting for.
// Two seconds cover a slow machine's teardown of what was killed.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};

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

// Return the milliseconds from now until `t`, rounded up, for a wait.
DWORD millisUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// Make a pipe for the program's output: `writeEnd` inheritable for the child, `readEnd` ours
// and overlapped, so a read can wait together with the process and be cancelled. An
// anonymous pipe cannot be overlapped, hence a named one that only this process knows.
util::Status makeOutputPipe(win::Handle& readEnd, win::Handle& writeEnd) {
  static std::atomic<unsigned long> serial{0};
  std::wstring name = L"\\\\.\\pipe\\vastrel-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++serial) + L"-" + std::to_wstring(GetTickCount64());
  readEnd.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!readEnd) return util::Fail("pipe: " + win::ErrorText(GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.reset(
      CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!writeEnd) return util::Fail("pipe: " + win::ErrorText(GetLastError()));
  return {};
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
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before anything else, so the search and the start count against it.
  std::optional<Clock::time_point> killAt;
  if (deadline) killAt = Clock::now() + *deadline;

  Outcome outcome;
  auto found = LookPath(name);
  if (!found) {
    outcome.status = util::Fail(found.error());
    return outcome;
  }

  // A job object, so that nothing the program starts outlives a deadline kill. Without one
  // the deadline could not be kept, so failing to make it is an error.
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    outcome.status = util::Fail("create job object: " + win::ErrorText(GetLastError()));
    return outcome;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    outcome.status = util::Fail("set job object limits: " + win::ErrorText(GetLastError()));
    return outcome;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul) {
    outcome.status = util::Fail("open NUL: " + win::ErrorText(GetLastError()));
    return outcome;
  }
  win::Handle readEnd, writeEnd;
  if (output == Output::collect) {
    if (auto made = makeOutputPipe(readEnd, writeEnd); !made) {
      outcome.status = util::Fail(made.error());
      return outcome;
    }
  }

  // The child inherits exactly its standard handles, whatever else the agent holds inheritable.
  std::vector<HANDLE> inherited{nul.get()};
  if (writeEnd) inherited.push_back(writeEnd.get());
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStorage(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    outcome.status = util::Fail("start attributes: " + win::ErrorText(GetLastError()));
    return outcome;
  }
  struct AttrListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListOwner() { DeleteProcThreadAttributeList(list); }
  } attrOwner{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    outcome.status = util::Fail("start attributes: " + win::ErrorText(GetLastError()));
    return outcome;
  }

  std::vector<std::string> all{name};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = utf16::Widen(cmdline::Join(all));
  std::wstring application = utf16::Widen(*found);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd ? writeEnd.get() : nul.get();
  si.StartupInfo.hStdError = si.StartupInfo.hStdOutput;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    outcome.status = util::Fail("exec: \"" + name + "\": " + win::ErrorText(GetLastError()));
    return outcome;
  }
  win::Handle processHandle(pi.hProcess);
  win::Handle threadHandle(pi.hThread);
  writeEnd.reset();  // only the child holds the write end now
  // Still suspended: a program that cannot be put into the job never runs.
  if (!AssignProcessToJobObject(job.get(), processHandle.get())) {
    outcome.status = util::Fail("assign job object: " + win::ErrorText(GetLastError()));
    TerminateProcess(processHandle.get(), 1);
    WaitForSingleObject(processHandle.get(), INFINITE);
    return outcome;
  }
  if (ResumeThread(threadHandle.get()) == static_cast<DWORD>(-1)) {
    outcome.status = util::Fail("resume: " + win::ErrorText(GetLastError()));
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(processHandle.get(), INFINITE);
    return outcome;
  }

  LiveJob live(job.get());
  // One thread waits for both the program's end and its output; the read is overlapped so it
  // can be abandoned when a holder of the pipe outlives the kill.
  win::Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  bool reading = false;  // a read is in flight on `ov`
  bool pipeOpen = readEnd && readDone;
  if (readEnd && !readDone) outcome.status = util::Fail("event: " + win::ErrorText(GetLastError()));
  bool exited = false;
  bool killed = false;
  Clock::time_point drainUntil{};
  char buf[65536];

  auto kill = [&] {
    TerminateJobObject(job.get(), 1);
    killed = true;
    drainUntil = Clock::now() + kDrainAfterKill;
  };
  auto readFailed = [&](DWORD err) {
    pipeOpen = false;
    reading = false;
    // A broken pipe is the end of the output: every holder of the write end has closed it.
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF && outcome.status)
      outcome.status = util::Fail("read output: " + win::ErrorText(err));
  };

  while (pipeOpen || !exited) {
    if (pipeOpen && !reading) {
      ov = OVERLAPPED{};
      ov.hEvent = readDone.get();
      ResetEvent(readDone.get());
      // Finished at once or pending: either way the event is set when the bytes are there.
      if (ReadFile(readEnd.get(), buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING)
        reading = true;
      else
        readFailed(GetLastError());
      if (!pipeOpen && exited) break;
    }

    HANDLE waitOn[2];
    DWORD count = 0;
    DWORD processSlot = MAXDWORD, readSlot = MAXDWORD;
    if (!exited) {
      processSlot = count;
      waitOn[count++] = processHandle.get();
    }
    if (reading) {
      readSlot = count;
      waitOn[count++] = readDone.get();
    }
    DWORD timeoutMs = INFINITE;
    if (killed)
      timeoutMs = millisUntil(drainUntil);
    else if (killAt)
      timeoutMs = millisUntil(*killAt);

    DWORD r = WaitForMultipleObjects(count, waitOn, FALSE, timeoutMs);
    if (r == WAIT_FAILED) {
      if (outcome.status) outcome.status = util::Fail("wait: " + win::ErrorText(GetLastError()));
      if (!killed) kill();
      break;
    }
    if (r == WAIT_OBJECT_0 + processSlot) exited = true;
    if (r == WAIT_OBJECT_0 + readSlot) {
      DWORD got = 0;
      if (GetOverlappedResult(readEnd.get(), &ov, &got, FALSE)) {
        outcome.output.append(buf, got);
        reading = false;
      } else {
        readFailed(GetLastError());
      }
    }

    auto now = Clock::now();
    if (!killed && killAt && now >= *killAt && (pipeOpen || !exited)) {
      kill();
    } else if (killed && now >= drainUntil) {
      break;  // only a process outside the job can still hold the pipe; leave it
    }
  }

  if (reading) {
    // The read must be over before `buf` and `ov` go out of scope.
    CancelIoEx(readEnd.get(), &ov);
    DWORD got = 0;
    GetOverlappedResult(readEnd.get(), &ov, &got, TRUE);
  }
  if (!exited) WaitForSingleObject(processHandle.get(), INFINITE);  // terminated with its job

  DWORD code = 0;
  if (!GetExitCodeProcess(processHandle.get(), &code)) {
    if (outcome.status) outcome.status = util::Fail("exit code: " + win::ErrorText(GetLastError()));
  } else if (code != 0 && outcome.status) {
    outcome.status = util::Fail(exitText(code));
  }
  outcome.timedOut = killed || (killAt && Clock::now() >= *killAt);
  return outcome;
}

void EndAll() {
  std::lock_guard<std::mutex> lock(jobsMutex());
  for (HANDLE job : liveJobs()) TerminateJobObject(job, 1);
}

}  // namespace process
