/*
 * Looks up and restarts other programs' Windows services through the service manager. open
 * connects with the connect right alone and opens the named service with the rights the caller
 * asks for, handing the manager handle back through an out parameter so it outlives the service
 * handle. Restart stops a service that is not stopped, then starts it, polling through waitFor
 * every 100 ms until the wanted state, a stop during a start, or the bound. Each failure names the
 * step and the service.
 */
#include "util/wincompat.hpp"

#include <thread>

#include "util/services.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace services {
namespace {

util::Result<win::ServiceHandle> open(const std::string& name, DWORD access, win::ServiceHandle& scm) {
  scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return util::Fail(util::WindowsError("open the service manager", "", GetLastError()));
  win::ServiceHandle svc(OpenServiceW(scm.get(), utf16::Widen(name).c_str(), access));
  if (!svc) return util::Fail(util::WindowsError("open service", name, GetLastError()));
  return svc;
}

// Wait until service `svc` is in state `want`, at most `bound`; return its last state.
util::Result<DWORD> waitFor(SC_HANDLE svc, DWORD want, std::chrono::milliseconds bound, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + bound;
  SERVICE_STATUS status{};
  for (;;) {
    if (!QueryServiceStatus(svc, &status)) {
      return util::Fail(util::WindowsError("query service", name, GetLastError()));
    }
    // The time is checked after the query, so the last state is always returned; a bound of zero
    // makes a single query.
    if (status.dwCurrentState == want || std::chrono::steady_clock::now() >= until) return status.dwCurrentState;
    // A service that failed to start is not waited for.
    if (want == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) return status.dwCurrentState;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

util::Result<bool> Exists(const std::string& name) {
  win::ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return util::Fail(util::WindowsError("open the service manager", "", GetLastError()));
  win::ServiceHandle svc(OpenServiceW(scm.get(), utf16::Widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (svc) return true;
  // Only a missing service answers false; every other failure to open is an error.
  if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  return util::Fail(util::WindowsError("open service", name, GetLastError()));
}

util::Result<std::string> Account(const std::string& name) {
  win::ServiceHandle scm, svc;
  TRY_ASSIGN(svc, open(name, SERVICE_QUERY_CONFIG, scm));
  DWORD needed = 0;
  // This first call has no buffer and fails on purpose, setting `needed` to the byte size the
  // configuration takes.
  QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  // Falls back to the bare structure size when no size came back.
  std::string buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW), '\0');
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.get(), config, static_cast<DWORD>(buf.size()), &needed)) {
    return util::Fail(util::WindowsError("read the configuration of service", name, GetLastError()));
  }
  // A null account name is reported as "LocalSystem".
  return config->lpServiceStartName ? utf16::Narrow(config->lpServiceStartName) : std::string("LocalSystem");
}

util::Status Restart(const std::string& name, std::chrono::milliseconds bound) {
  win::ServiceHandle scm, svc;
  TRY_ASSIGN(svc, open(name, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_START, scm));
  const auto ms = std::to_string(bound.count()) + " ms";
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc.get(), &status)) {
    return util::Fail(util::WindowsError("query service", name, GetLastError()));
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    // A service that stopped between the query and the stop request answers
    // ERROR_SERVICE_NOT_ACTIVE, which counts as success.
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return util::Fail(util::WindowsError("stop service", name, GetLastError()));
    }
    DWORD state = 0;
    TRY_ASSIGN(state, waitFor(svc.get(), SERVICE_STOPPED, bound, name));
    if (state != SERVICE_STOPPED) return util::Fail("service " + name + " did not stop within " + ms);
  }
  if (!StartServiceW(svc.get(), 0, nullptr))
    return util::Fail(util::WindowsError("start service", name, GetLastError()));
  DWORD state = 0;
  TRY_ASSIGN(state, waitFor(svc.get(), SERVICE_RUNNING, bound, name));
  // waitFor returns SERVICE_STOPPED early when a starting service stops, told apart here from a
  // time-out.
  if (state == SERVICE_STOPPED) return util::Fail("service " + name + " stopped again as it started");
  if (state != SERVICE_RUNNING) return util::Fail("service " + name + " did not start within " + ms);
  return {};
}

}  // namespace services
