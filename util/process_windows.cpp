#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <set>
#include <string_view>

#include "util/cmdline.hpp"
#include "util/envvar.hpp"
#include "util/headtail.hpp"
#include "util/process.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"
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

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> executableExtensions() {
  std::string pathext = envvar::Get("PATHEXT");
  std::vector<std::string> exts;
  for (auto& e : text::Split(pathext, ';')) {
    if (e.empty()) continue;
    e = text::LowerAscii(e);
    if (e[0] != '.') e = "." + e;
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
    std::string ext = text::LowerAscii(file.substr(dot));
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
  if (!readEnd) return util::Fail(util::WindowsError("pipe", "", GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.reset(
      CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!writeEnd) return util::Fail(util::WindowsError("pipe", "", GetLastError()));
  return {};
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name) {
  auto exts = executableExtensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto f = findExecutable(name, exts); !f.empty()) return f;
    return util::Fail("exec: \"" + name + "\": file does not exist");
  }
  for (const auto& dir : text::Split(envvar::Get("PATH"), ';')) {
    if (dir.empty()) continue;
    std::string d = dir;
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (auto f = findExecutable(d + "\\" + name, exts); !f.empty()) return f;
  }
  return util::Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

namespace {

using Clock = std::chrono::steady_clock;

// Return a job object whose processes all end when it is closed or terminated. Without one a
// deadline could not end what the program starts, so failing to make it is an error.
util::Result<win::Handle> makeJob() {
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return util::Fail(util::WindowsError("create job object", "", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return util::Fail(util::WindowsError("set job object limits", "", GetLastError()));
  return job;
}

// Return an inheritable handle on NUL: the program's standard input, and its output when the
// output is discarded.
util::Result<win::Handle> openNul() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul) return util::Fail(util::WindowsError("open", "NUL", GetLastError()));
  return nul;
}

// The start attributes that limit what the child inherits to exactly the handles given,
// whatever else the agent holds inheritable.
class InheritOnly {
 public:
  util::Status init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return util::Fail(util::WindowsError("start attributes", "", GetLastError()));
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return util::Fail(util::WindowsError("start attributes", "", GetLastError()));
    return {};
  }
  InheritOnly() = default;
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  win::Handle process;
  win::Handle thread;
};

// The names of the variables that no program receives.
std::mutex& withheldMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::wstring>& withheldNames() {
  static std::vector<std::wstring> names;
  return names;
}

// Return true when the names `a` and `b` of two variables are the same to Windows (letter case ignored).
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Return the environment block for a program: the agent's own less the withheld variables and
// those `extra` sets, then the variables of `extra`; or empty text when nothing is withheld or
// added, and the program simply inherits the agent's.
util::Result<std::wstring> childEnvironment(const Environment& extra) {
  std::lock_guard<std::mutex> lock(withheldMutex());
  if (withheldNames().empty() && extra.empty()) return std::wstring();
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [name, value] : extra) added.emplace_back(utf16::Widen(name), utf16::Widen(value));
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return util::Fail(util::WindowsError("environment", "", GetLastError()));
  std::wstring block;
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // A name may begin with "=" (the current folders of drives: "=C:=C:\dir").
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool withheld = std::any_of(withheldNames().begin(), withheldNames().end(),
                                [&](const std::wstring& w) { return sameName(name, w); });
    bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& v) { return sameName(name, v.first); });
    if (!withheld && !replaced) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : added) block.append(name).append(L"=").append(value).push_back(L'\0');
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Create the program `application` with `commandLine` suspended, its standard input on `in`
// and its output and errors on `out`, inheriting only what `attrs` allows.
util::Result<Started> startSuspended(const std::string& name, const std::string& application,
                                     const std::string& commandLine, HANDLE in, HANDLE out, const InheritOnly& attrs,
                                     const Environment& extra) {
  std::wstring app = utf16::Widen(application);
  std::wstring line = utf16::Widen(commandLine);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs.get();
  std::wstring environment;
  TRY_ASSIGN(environment, childEnvironment(extra));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi))
    return util::Fail(util::WindowsError("exec: \"" + name + "\"", "", GetLastError()));
  return Started{win::Handle(pi.hProcess), win::Handle(pi.hThread)};
}

// Put the suspended program into `job` and let it run. A program that cannot be put into the
// job never runs: it is terminated while still suspended.
util::Status enterJobAndResume(HANDLE job, const Started& started) {
  if (!AssignProcessToJobObject(job, started.process.get())) {
    auto st = util::Fail(util::WindowsError("assign job object", "", GetLastError()));
    TerminateProcess(started.process.get(), 1);
    WaitForSingleObject(started.process.get(), INFINITE);
    return st;
  }
  if (ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
    auto st = util::Fail(util::WindowsError("resume", "", GetLastError()));
    TerminateJobObject(job, 1);
    WaitForSingleObject(started.process.get(), INFINITE);
    return st;
  }
  return {};
}

// Waits in one thread for both the program's end and its output. The read is overlapped so
// that it can be abandoned when a holder of the pipe outlives the kill.
class Watch {
 public:
  Watch(HANDLE job, HANDLE process, HANDLE readEnd, std::optional<Clock::time_point> killAt, Outcome& outcome)
      : job_(job), process_(process), readEnd_(readEnd), killAt_(killAt), outcome_(outcome) {
    if (readEnd_ != nullptr) {
      readDone_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      pipeOpen_ = static_cast<bool>(readDone_);
      if (!readDone_) outcome_.status = util::Fail(util::WindowsError("event", "", GetLastError()));
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Wait until the program has ended and its output is read to the end, killing the job at the
  // deadline; return whether the job was killed.
  bool run() {
    while (pipeOpen_ || !exited_) {
      if (pipeOpen_ && !reading_) {
        startRead();
        if (!pipeOpen_ && exited_) break;
      }
      if (!waitOnce()) break;
      auto now = Clock::now();
      if (!killed_ && killAt_ && now >= *killAt_ && (pipeOpen_ || !exited_)) {
        kill();
      } else if (killed_ && now >= drainUntil_) {
        break;  // only a process outside the job can still hold the pipe; leave it
      }
    }
    finish();
    return killed_;
  }

 private:
  void startRead() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = readDone_.get();
    ResetEvent(readDone_.get());
    // Finished at once or pending: either way the event is set when the bytes are there.
    if (ReadFile(readEnd_, buf_, sizeof buf_, nullptr, &ov_) || GetLastError() == ERROR_IO_PENDING)
      reading_ = true;
    else
      readFailed(GetLastError());
  }

  // Wait for the program, the read in flight or the next time limit; false when waiting failed.
  bool waitOnce() {
    HANDLE waitOn[2];
    DWORD count = 0;
    DWORD processSlot = MAXDWORD, readSlot = MAXDWORD;
    if (!exited_) {
      processSlot = count;
      waitOn[count++] = process_;
    }
    if (reading_) {
      readSlot = count;
      waitOn[count++] = readDone_.get();
    }
    DWORD timeoutMs = INFINITE;
    if (killed_)
      timeoutMs = millisUntil(drainUntil_);
    else if (killAt_)
      timeoutMs = millisUntil(*killAt_);

    DWORD r = WaitForMultipleObjects(count, waitOn, FALSE, timeoutMs);
    if (r == WAIT_FAILED) {
      if (outcome_.status) outcome_.status = util::Fail(util::WindowsError("wait", "", GetLastError()));
      if (!killed_) kill();
      return false;
    }
    if (r == WAIT_OBJECT_0 + processSlot) exited_ = true;
    if (r == WAIT_OBJECT_0 + readSlot) readFinished();
    return true;
  }

  void readFinished() {
    DWORD got = 0;
    if (GetOverlappedResult(readEnd_, &ov_, &got, FALSE)) {
      collected_.Append(std::string_view(buf_, got));
      reading_ = false;
    } else {
      readFailed(GetLastError());
    }
  }

  void readFailed(DWORD err) {
    pipeOpen_ = false;
    reading_ = false;
    // A broken pipe is the end of the output: every holder of the write end has closed it.
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF && outcome_.status)
      outcome_.status = util::Fail(util::WindowsError("read output", "", err));
  }

  void kill() {
    TerminateJobObject(job_, 1);
    killed_ = true;
    drainUntil_ = Clock::now() + kDrainAfterKill;
  }

  void finish() {
    if (reading_) {
      // The read must be over before `buf_` and `ov_` go away.
      CancelIoEx(readEnd_, &ov_);
      DWORD got = 0;
      GetOverlappedResult(readEnd_, &ov_, &got, TRUE);
      reading_ = false;
    }
    if (!exited_) WaitForSingleObject(process_, INFINITE);  // terminated with its job
    outcome_.output = collected_.Text();
  }

  HANDLE job_, process_, readEnd_;
  std::optional<Clock::time_point> killAt_;
  Outcome& outcome_;
  win::Handle readDone_;
  OVERLAPPED ov_{};
  bool reading_ = false;  // a read is in flight on `ov_`
  bool pipeOpen_ = false;
  bool exited_ = false;
  bool killed_ = false;
  Clock::time_point drainUntil_{};
  headtail::Buffer collected_{kKeptOutputHead, kKeptOutputTail};
  char buf_[65536];
};

// Return how the program behind `process` ended: success, "exit status N", or why that cannot be told.
util::Status exitStatus(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return util::Fail(util::WindowsError("exit code", "", GetLastError()));
  if (code != 0) return util::Fail(exitText(code));
  return {};
}

// Start `name` (found at `application`) with `commandLine` in `job` with the output sent to
// `output`'s pipe or to NUL.
util::Result<Started> start(const std::string& name, const std::string& application, const std::string& commandLine,
                            HANDLE job, const win::Handle& nul, win::Handle& writeEnd, const Environment& extra) {
  std::vector<HANDLE> inherited{nul.get()};
  if (writeEnd) inherited.push_back(writeEnd.get());
  InheritOnly attrs;
  TRY(attrs.init(std::move(inherited)));
  Started started;
  TRY_ASSIGN(started, startSuspended(name, application, commandLine, nul.get(), writeEnd ? writeEnd.get() : nul.get(),
                                     attrs, extra));
  writeEnd.reset();  // only the child holds the write end now
  TRY(enterJobAndResume(job, started));
  return started;
}

// Run `name` with the whole `commandLine` and wait for it as Run does, recording output, status
// and time-out in `outcome`; return the failure of a step before the program ran.
util::Status runProgram(const std::string& name, const std::string& commandLine, Output output,
                        std::optional<Clock::time_point> killAt, const Environment& extra, Outcome& outcome) {
  std::string application;
  TRY_ASSIGN(application, LookPath(name));
  win::Handle job, nul;
  TRY_ASSIGN(job, makeJob());
  TRY_ASSIGN(nul, openNul());
  win::Handle readEnd, writeEnd;
  if (output == Output::collect) TRY(makeOutputPipe(readEnd, writeEnd));
  Started started;
  TRY_ASSIGN(started, start(name, application, commandLine, job.get(), nul, writeEnd, extra));

  LiveJob live(job.get());
  bool killed = Watch(job.get(), started.process.get(), readEnd.get(), killAt, outcome).run();
  if (auto st = exitStatus(started.process.get()); !st && outcome.status) outcome.status = st;
  outcome.timedOut = killed || (killAt && Clock::now() >= *killAt);
  return {};
}

}  // namespace

namespace {

// The program RunShell runs, and the arguments before the command line.
constexpr const char* kShell = "cmd.exe";
constexpr const char* kShellArgs = "/d /s /c";

// Return the outcome of running `name` with the whole `commandLine`, as Run does.
Outcome runLine(const std::string& name, const std::string& commandLine, Output output,
                std::optional<std::chrono::milliseconds> deadline, const Environment& extra) {
  // The deadline is fixed before anything else, so the search and the start count against it.
  std::optional<Clock::time_point> killAt;
  if (deadline) killAt = Clock::now() + *deadline;
  Outcome outcome;
  if (auto st = runProgram(name, commandLine, output, killAt, extra, outcome); !st) outcome.status = st;
  return outcome;
}

}  // namespace

Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline, const Environment& extra) {
  std::vector<std::string> all{name};
  all.insert(all.end(), args.begin(), args.end());
  return runLine(name, cmdline::Join(all), output, deadline, extra);
}

Outcome RunShell(const std::string& line, Output output, std::optional<std::chrono::milliseconds> deadline,
                 const Environment& extra) {
  // With /s, cmd.exe removes the first and the last double quote of what follows /c and runs the
  // rest as typed: the line keeps its own quotes, carets and percent signs.
  return runLine(kShell, ShellText(line), output, deadline, extra);
}

std::string ShellText(const std::string& line) { return std::string(kShell) + " " + kShellArgs + " \"" + line + "\""; }

bool ShellBuiltIn(std::string_view word) {
  // cmd.exe's internal commands and the words of its syntax.
  static constexpr std::string_view kWords[] = {
      "assoc", "break", "call",  "cd",       "chdir",  "cls",    "color", "copy",     "date",
      "del",   "dir",   "echo",  "endlocal", "erase",  "exit",   "for",   "ftype",    "goto",
      "if",    "md",    "mkdir", "mklink",   "move",   "path",   "pause", "popd",     "prompt",
      "pushd", "rd",    "rem",   "ren",      "rename", "rmdir",  "set",   "setlocal", "shift",
      "start", "time",  "title", "type",     "ver",    "verify", "vol",   "@echo",    "echo.",
  };
  const std::string lower = text::LowerAscii(word);
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

void WithholdFromChildren(const std::string& name) {
  std::lock_guard<std::mutex> lock(withheldMutex());
  withheldNames().push_back(utf16::Widen(name));
}

void EndAll() {
  std::lock_guard<std::mutex> lock(jobsMutex());
  for (HANDLE job : liveJobs()) TerminateJobObject(job, 1);
}

}  // namespace process
