#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/file.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/utf8path.hpp"
#include "util/wincompat.hpp"

namespace fs {
namespace {

// Windows knows only "read-only" or not: the owner's write bit decides.
int windowsMode(unsigned mode) { return (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

int openFlags(Access access) {
  switch (access) {
    case Access::read:
      return _O_RDONLY;
    case Access::write:
      return _O_WRONLY | _O_CREAT | _O_TRUNC;
    case Access::create:
      return _O_WRONLY | _O_CREAT | _O_EXCL;
    case Access::append:
      return _O_WRONLY | _O_CREAT | _O_APPEND;
    case Access::flush:  // FlushFileBuffers needs write access
      return _O_WRONLY;
  }
  return _O_RDONLY;
}

// A symbolic link or a junction: both are reparse points.
bool isLink(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// At most this many bytes go to one _read or _write, whose count is an unsigned int.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

util::Result<std::size_t> File::Read(char* buf, std::size_t size) {
  int n = _read(fd_, buf, static_cast<unsigned>(size < kChunk ? size : kChunk));
  if (n < 0) return util::Fail(fail("read", errno));
  return static_cast<std::size_t>(n);
}

util::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    int n = _write(fd_, data.data(), static_cast<unsigned>(data.size() < kChunk ? data.size() : kChunk));
    if (n < 0) return util::Fail(fail("write", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Status File::Sync() {
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)))) return {};
  // A full disk in the C library's words, as a write that meets it says.
  return util::Fail(fail("flush", util::WindowsFileErrorText(GetLastError())));
}

util::Result<std::uint64_t> File::Size() {
  long long size = _filelengthi64(fd_);
  if (size < 0) return util::Fail(fail("stat", errno));
  return static_cast<std::uint64_t>(size);
}

util::Status File::Close() {
  if (fd_ < 0) return {};
  if (_close(std::exchange(fd_, -1)) != 0) return util::Fail(fail("close", errno));
  return {};
}

util::Result<File> Open(const std::string& path, Access access, const OpenOptions& options) {
  File file(-1, options.reportPath.empty() ? path : options.reportPath, options.reportOp);
  std::wstring wide = utf16::Widen(path);
  if (options.link == FinalLink::refuse && isLink(wide)) {
    return util::Fail(file.fail("open", std::string_view("is a symbolic link")));
  }
  // Not inherited: a program the agent starts receives only its standard streams. Others may
  // read and write it meanwhile, as POSIX lets them (the service log is read while it grows).
  int err = _wsopen_s(&file.fd_, wide.c_str(), openFlags(access) | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                      windowsMode(options.mode));
  if (err != 0) {
    file.fd_ = -1;
    return util::Fail(file.fail("open", err));
  }
  return file;
}

util::Result<unsigned> Mode(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("stat", path, ec));
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
}

util::Status SetMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(utf8path::ToPath(path),
                               static_cast<std::filesystem::perms>(mode) & std::filesystem::perms::all, ec);
  if (ec) return util::Fail(util::SystemError("chmod", path, ec));
  return {};
}

util::Status RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("remove", path, ec));
  return {};
}

}  // namespace fs
