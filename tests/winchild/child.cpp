// Test helper for the Windows process tests: does what its first argument says.
//   args            print every argument as <text>, one a line (UTF-8)
//   exit N          end with exit code N
//   sleep MS        sleep, then end with 0
//   grandchild      start "sleep 60000" of itself sharing our output, print "started", sleep
//   interleave      write o1 (stdout), e1 (stderr), o2 (stdout), in that order
#include "util/wincompat.hpp"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/utf16.hpp"

int main() {
  // Binary streams: the tests compare exact bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::wstring mode = n > 1 ? argv[1] : L"";
  auto put = [](FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  };
  if (mode == L"args") {
    for (int i = 2; i < n; ++i) put(stdout, "<" + utf16::Narrow(argv[i]) + ">\n");
    return 0;
  }
  if (mode == L"exit" && n > 2) ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (mode == L"sleep" && n > 2) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"grandchild") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"child sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 9;
    put(stdout, "started\n");
    Sleep(60000);
    return 0;
  }
  if (mode == L"interleave") {
    put(stdout, "o1\n");
    put(stderr, "e1\n");
    put(stdout, "o2\n");
    return 0;
  }
  return 2;
}
