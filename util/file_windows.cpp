#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/file.hpp"
#include "util/utf16.hpp"

namespace fs {
namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

util::Error opError(std::string_view op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + errnoText(err));
}

util::Error opError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return util::Error(std::string(op) + " " + path + ": " + ec.message());
}

// Windows knows only "read-only" or not: the owner's write bit decides.
int windowsMode(unsigned mode) { return (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

util::Result<File> open(const std::string& path, int flags, unsigned mode) {
  int fd = -1;
  std::wstring wide = utf16::Widen(path);
  // Not inherited: a program the agent starts receives only its standard streams.
  int err = _wsopen_s(&fd, wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, windowsMode(mode));
  if (err != 0) return util::Fail(opError("open", path, err));
  return File(fd, path);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

util::Result<std::size_t> File::Read(char* buf, std::size_t size) {
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  int n = _read(fd_, buf, chunk);
  if (n < 0) return util::Fail(opError("read", path_, errno));
  return static_cast<std::size_t>(n);
}

util::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = _write(fd_, data.data(), chunk);
    if (n < 0) return util::Fail(opError("write", path_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void File::Close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

util::Result<File> OpenRead(const std::string& path) { return open(path, _O_RDONLY, 0); }

util::Result<File> OpenTruncate(const std::string& path, unsigned mode) {
  return open(path, _O_RDWR | _O_CREAT | _O_TRUNC, mode);
}

util::Result<unsigned> Mode(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(utf16::Widen(path)), ec);
  if (ec) return util::Fail(opError("stat", path, ec));
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
}

util::Status SetMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(std::filesystem::path(utf16::Widen(path)),
                               static_cast<std::filesystem::perms>(mode) & std::filesystem::perms::all, ec);
  if (ec) return util::Fail(opError("chmod", path, ec));
  return {};
}

util::Status RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(utf16::Widen(path)), ec);
  if (ec) return util::Fail(opError("remove", path, ec));
  return {};
}

}  // namespace fs
