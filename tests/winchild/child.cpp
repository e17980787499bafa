// Test helper for the Windows process tests: does what its first argument says.
//   args            print every argument as <text>, one a line (UTF-8)
//   exit N          end with exit code N
//   sleep MS        sleep, then end with 0
//   grandchild      start "sleep 60000" of itself sharing our output, print "started", sleep
//   interleave      write o1 (stdout), e1 (stderr), o2 (stdout), in that order
//   stderr TEXT N   write TEXT and a line end to stderr, end with exit code N
//   write-handle H  write "leak" to the handle whose value is H (decimal), if this process has it
//   hand-output P   give process P a copy of our output handle, print its value there, sleep
// A copy under another name (iisreset.exe, powershell.exe) plays a slow outside program:
// whatever its arguments, it sleeps for a minute.
#include "util/wincompat.hpp"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/utf16.hpp"

int main() {
  // Binary streams: the tests compare exact bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring base = self;
  base = base.substr(base.find_last_of(L"\\/") + 1);
  if (_wcsicmp(base.c_str(), L"vastrel-testchild.exe") != 0) {
    Sleep(60000);
    return 0;
  }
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
  if (mode == L"bulk" && n > 2) {
    // "BEGIN", N bytes of 'x' in 64 KiB writes, "END": a program that prints a lot.
    unsigned long long left = std::wcstoull(argv[2], nullptr, 10);
    put(stdout, "BEGIN");
    std::string block(65536, 'x');
    while (left > 0) {
      size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      put(stdout, block.substr(0, n));
      left -= n;
    }
    put(stdout, "END");
    return 1;
  }
  if (mode == L"stderr" && n > 3) {
    put(stderr, utf16::Narrow(argv[2]) + "\n");
    return static_cast<int>(std::wcstoul(argv[3], nullptr, 10));
  }
  if (mode == L"write-handle" && n > 2) {
    auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD written = 0;
    WriteFile(h, "leak", 4, &written, nullptr);
    return 0;
  }
  if (mode == L"hand-output" && n > 2) {
    // A holder of the output pipe outside our job: the process with id P.
    HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    HANDLE copy = nullptr;
    if (!target || !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), target, &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS)) {
      return 9;
    }
    put(stdout, std::to_string(reinterpret_cast<uintptr_t>(copy)) + "\n");
    Sleep(60000);
    return 0;
  }
  return 2;
}
