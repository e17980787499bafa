// The Windows service host: the service control dispatcher in service mode, the console
// otherwise, and the install / uninstall / start / stop commands.
// <windows.h> must come before <tlhelp32.h>.
#include "util/wincompat.hpp"

#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "util/cmdline.hpp"
#include "util/exepath.hpp"
#include "util/interrupt.hpp"
#include "util/service.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace service {
namespace {

// The parent key of every service's event-log source: Install creates the subkey named after the
// service under it, and Uninstall deletes it, so a service "agent" gets
// "...\EventLog\Application\agent".
const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// The failure of a service call: the system's text alone, as the command words report it.
std::unexpected<util::Error> systemError(DWORD code = GetLastError()) {
  // The default argument reads GetLastError() at the call, so a caller that makes another system
  // call first must save the code and pass it, as Install does before DeleteService.
  return util::Fail(util::WindowsErrorText(code));
}

// The service program's hooks and status, for the dispatcher's callbacks.
struct ServiceState {
  // These three point at Run's own arguments and stay valid only while Run is blocked in the
  // dispatcher; serviceMain uses them without a check.
  const Definition* def = nullptr;
  const Hook* start = nullptr;
  const Hook* stop = nullptr;
  // Stays null until serviceMain registers the control handler, which is how StopPending knows it
  // runs outside service mode.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // Written by the service thread, read by the control handler's thread: only under the lock.
  std::mutex statusMu;
  // The last status sent; report reads it to move the check point, and an interrogation sends it
  // again.
  SERVICE_STATUS status{};
  // Set by onControl on a stop or shutdown control; serviceMain waits on it before calling the
  // stop hook.
  win::Handle stopRequested;
  // Holds a registration failure or the start hook's failure, replaced by the stop hook's failure
  // when that fails too; Run returns it once the dispatcher ends.
  util::Status result;
};
// One state for Run, serviceMain, onControl and StopPending, which the dispatcher's callbacks
// cannot receive as arguments.
ServiceState& state() {
  static ServiceState s;
  return s;
}

// The default of no accepted controls holds for pending and stopped states; only the running
// report passes stop and shutdown.
void report(DWORD current, DWORD accepted = 0, DWORD waitHint = 3000) {
  auto& s = state();
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = current;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = NO_ERROR;
  // Example: report(SERVICE_RUNNING) sends a wait hint of 0, report(SERVICE_START_PENDING) sends
  // 3000.
  status.dwWaitHint = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING ? waitHint : 0;
  std::lock_guard lock(s.statusMu);
  // A pending state that goes on moves its check point, or the manager takes it for hung.
  bool goesOn =
      s.status.dwCurrentState == current && (current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING);
  // Example: report(SERVICE_STOP_PENDING) then two StopPending calls send check points 0, 1 and 2;
  // the next report(SERVICE_STOPPED) sends 0.
  status.dwCheckPoint = goesOn ? s.status.dwCheckPoint + 1 : 0;
  s.status = status;
  // Sent while the lock is held, so an interrogation on the handler's thread never resends a
  // status half written.
  SetServiceStatus(s.statusHandle, &s.status);
}

// Runs on the dispatcher's thread; it only signals the event, so it returns at once and the stop
// work happens in serviceMain.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    // A system shutdown runs the same stop hook as a stop request.
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(state().stopRequested.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(state().statusMu);
      SetServiceStatus(state().statusHandle, &state().status);
      return NO_ERROR;
    }
    default:
      // Pause, continue and every other control are refused, as the running report never accepts
      // them.
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The dispatcher calls this on a thread of its own; the order is register, start pending, start
// hook, running, wait, stop pending, stop hook, stopped.
void WINAPI serviceMain(DWORD, wchar_t**) {
  auto& s = state();
  std::wstring name = utf16::Widen(s.def->name);
  // The name must match the one in Run's dispatch table.
  s.statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, nullptr);
  if (!s.statusHandle) {
    // Without a status handle nothing can be reported; the return ends the dispatcher, and Run
    // returns this error.
    s.result = systemError();
    return;
  }
  report(SERVICE_START_PENDING);
  // A failed start hook is recorded, not returned: the service still reports running and waits for
  // a stop.
  if (auto st = (*s.start)(); !st) s.result = st;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // Waits with no time-out until onControl sets the event.
  WaitForSingleObject(s.stopRequested.get(), INFINITE);
  report(SERVICE_STOP_PENDING);
  if (auto st = (*s.stop)(); !st) s.result = st;
  // Reporting stopped lets StartServiceCtrlDispatcherW return in Run.
  report(SERVICE_STOPPED);
}

// Service mode: the parent is the service control manager's process. services.exe runs only
// in session 0 on Windows, so its image name alone decides (Wine reports every process in
// session 1, which a session test would misread).
util::Result<bool> startedByServiceManager() {
  // Two passes are needed because the parent's entry may come before this process's entry in the
  // snapshot.
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return systemError();
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<std::pair<DWORD, std::wstring>> processes;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  for (const auto& [pid, image] : processes) {
    // Only the direct parent counts, its image name compared without regard to case.
    if (pid == parent) return CompareStringOrdinal(image.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
  }
  // Reached when no listed process has the parent's id, for example when the parent has exited.
  return false;
}

util::Result<win::ServiceHandle> openManager(DWORD access) {
  win::ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return systemError();
  return scm;
}

constexpr DWORD kControlRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

// The manager handle goes out through scm so the caller keeps it as long as the service handle;
// declared first there, it is closed after it.
util::Result<win::ServiceHandle> openForControl(const Definition& def, win::ServiceHandle& scm) {
  TRY_ASSIGN(scm, openManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  win::ServiceHandle svc(OpenServiceW(scm.get(), utf16::Widen(def.name).c_str(), kControlRights));
  if (!svc) return systemError();
  return svc;
}

util::Status setupEventLogSource(const Definition& def) {
  std::wstring path = std::wstring(kEventLogKey) + L"\\" + utf16::Widen(def.name);
  win::Key key;
  DWORD disposition = 0;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
  if (disposition == REG_OPENED_EXISTING_KEY) return {};  // an earlier source is accepted as it is
  // The source declares error, warning and information events, the three types the flags name.
  DWORD one = 1, types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // Stored as REG_EXPAND_SZ below, so %SystemRoot% is expanded when the message file is looked up.
  std::wstring message = L"%SystemRoot%\\System32\\EventCreate.exe";
  rc = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  // Each value is written only when the one before succeeded; the first failure's code is
  // returned.
  if (rc == ERROR_SUCCESS)
    rc =
        RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(message.c_str()),
                       static_cast<DWORD>((message.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc =
        RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
  return {};
}

std::chrono::milliseconds waitToKillTimeout() {
  wchar_t buf[64];
  // The size is in bytes: 64 wide characters, one of them the terminator.
  DWORD size = sizeof buf;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", L"WaitToKillServiceTimeout",
                            RRF_RT_REG_SZ, nullptr, buf, &size);
  // Windows' own default stands for a value that is not a number of milliseconds.
  if (rc == ERROR_SUCCESS) {
    auto ms = text::ParseDecimal(utf16::Narrow(buf));
    // Values above one day (86,400,000 ms) are rejected; "30000" gives 30 s.
    if (ms && *ms <= std::uint64_t{24} * 3600 * 1000) return std::chrono::milliseconds(*ms);
  }
  return std::chrono::seconds(20);
}

}  // namespace

util::Result<bool> ServiceMode() {
  // The first answer is kept, an error included; later calls never look at the processes again.
  static const util::Result<bool> mode = startedByServiceManager();
  return mode;
}

util::Status Run(const Definition& def, const Hook& start, const Hook& stop) {
  bool serviceMode = false;
  TRY_ASSIGN(serviceMode, ServiceMode());
  // In a console the stop is Ctrl+C, the same order as on Linux.
  if (!serviceMode) {
    interrupt::Arm();
    TRY(start());
    interrupt::Wait();
    return stop();
  }
  auto& s = state();
  s.def = &def;
  s.start = &start;
  s.stop = &stop;
  // Manual reset and not yet set, so it stays signalled once onControl sets it.
  s.stopRequested.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::wstring name = utf16::Widen(def.name);
  // The null entry ends the table; `name` outlives the dispatcher call that reads it.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has reported stopped.
  if (!StartServiceCtrlDispatcherW(table)) return systemError();
  return s.result;
}

// A stop hook that takes long calls this to report progress; each call moves the check point and
// sets the new wait hint.
void StopPending(std::chrono::milliseconds hint) {
  auto& s = state();
  if (!s.statusHandle) return;
  report(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(hint.count()));
}

util::Status Install(const Definition& def) {
  std::string exe;
  TRY_ASSIGN(exe, exepath::Get());
  win::ServiceHandle scm;
  TRY_ASSIGN(scm, openManager(SC_MANAGER_ALL_ACCESS));
  std::wstring name = utf16::Widen(def.name);
  // The handle, opened only to test existence, is closed at the end of the if.
  if (win::ServiceHandle existing(OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS)); existing) {
    return util::Fail("service " + def.name + " already exists");
  }
  // Escaped as one command-line argument, so a path with spaces is read as the whole program path.
  std::wstring binaryPath = utf16::Widen(cmdline::EscapeArg(exe));
  win::ServiceHandle svc(CreateServiceW(
      scm.get(), name.c_str(), utf16::Widen(def.displayName).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return systemError();
  std::wstring description = utf16::Widen(def.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // On failure the new service is deleted so no half-installed service is left; the error code is
  // saved before DeleteService can change it.
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    DWORD err = GetLastError();
    DeleteService(svc.get());
    return systemError(err);
  }
  // The same rollback when the event-log source cannot be set up.
  if (auto st = setupEventLogSource(def); !st) {
    DeleteService(svc.get());
    return util::Fail(util::Wrap("SetupEventLogSource() failed", st.error()));
  }
  return {};
}

util::Status Uninstall(const Definition& def) {
  win::ServiceHandle scm;
  TRY_ASSIGN(scm, openManager(SC_MANAGER_ALL_ACCESS));
  // Any failure to open, not only a missing service, is reported as not installed.
  win::ServiceHandle svc(OpenServiceW(scm.get(), utf16::Widen(def.name).c_str(), DELETE));
  if (!svc) return util::Fail("service " + def.name + " is not installed");
  if (!DeleteService(svc.get())) return systemError();
  std::wstring path = std::wstring(kEventLogKey) + L"\\" + utf16::Widen(def.name);
  if (LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()); rc != ERROR_SUCCESS) {
    return util::Fail(util::WindowsError("RemoveEventLogSource() failed", "", static_cast<DWORD>(rc)));
  }
  return {};
}

util::Status Start(const Definition& def) {
  win::ServiceHandle scm, svc;
  TRY_ASSIGN(svc, openForControl(def, scm));
  // Returns when the start request is sent, without waiting for the running state.
  if (!StartServiceW(svc.get(), 0, nullptr)) return systemError();
  return {};
}

util::Status Stop(const Definition& def) {
  win::ServiceHandle scm, svc;
  TRY_ASSIGN(svc, openForControl(def, scm));
  SERVICE_STATUS status{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &status)) return systemError();
  // Example: with the default of 20 s, Stop polls every 50 ms for up to 20,100 ms.
  const auto limit = waitToKillTimeout() + std::chrono::milliseconds(100);
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!QueryServiceStatus(svc.get(), &status)) return systemError();
    if (status.dwCurrentState == SERVICE_STOPPED) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asked to stop is not stopped: an administrator who goes on to replace the executable must know.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return util::Fail("service " + def.name + " did not stop within " + std::to_string(ms) + " ms");
}

}  // namespace service
