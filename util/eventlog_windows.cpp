// The Windows Application event log, under the source that "install" registers. Its message
// file (EventCreate.exe) shows event IDs 1 to 1000 as their first insertion string, so each
// event is one string of text.
#include "util/eventlog.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace eventlog {
namespace {

// An insertion string holds at most 31,839 characters.
constexpr size_t kMaxChars = 31000;

win::EventSource& source() {
  static win::EventSource s;
  return s;
}

}  // namespace

util::Status Open(const std::string& name) {
  source().reset(RegisterEventSourceW(nullptr, utf16::Widen(name).c_str()));
  if (!source()) return util::Fail(util::WindowsError("RegisterEventSource", "", GetLastError()));
  return {};
}

void Write(unsigned id, Type type, std::string_view text) {
  if (!source()) return;
  std::wstring wide = utf16::Widen(text);
  if (wide.size() > kMaxChars) {
    wide.resize(kMaxChars);
    if (IS_HIGH_SURROGATE(wide.back())) wide.pop_back();
  }
  const wchar_t* strings[] = {wide.c_str()};
  WORD kind = type == Type::error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  ReportEventW(source().get(), kind, 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr);
}

}  // namespace eventlog
