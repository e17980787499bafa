// A stand-in for a database server's Windows service: it records in a log file every start and
// every stop request ("start", "stop-requested", "stopped"), and before it stops waits as many
// milliseconds as the file "<log>.delay" says (none when it is missing), so that a test can hold
// a restart in its wait. Registered by the test with the log file's path as its one argument.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::wstring logPath;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void note(const char* what) { std::ofstream(logPath.c_str(), std::ios::app) << what << "\n"; }

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWaitHint = 30000;
  SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    note("stop-requested");
    report(SERVICE_STOP_PENDING);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(L"", control, nullptr);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  note("start");
  report(SERVICE_RUNNING);
  WaitForSingleObject(stopEvent, INFINITE);
  std::ifstream delayFile((logPath + L".delay").c_str());
  long delay = 0;
  if (delayFile >> delay) Sleep(static_cast<DWORD>(delay));
  note("stopped");
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  logPath = argv[1];
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
