#include "util/logfile.hpp"

#include <filesystem>

#include "util/fs.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace logfile {
namespace stdfs = std::filesystem;

util::Result<std::unique_ptr<File>> File::Open(const std::string& path, Limits limits) {
  const std::string folder = utf8path::ToText(utf8path::ToPath(path).parent_path());
  TRY(fs::MakeDirs(folder));  // the owner's alone, whatever the umask
  std::unique_ptr<File> file(new File(path, limits));
  TRY(file->open());
  return file;
}

File::~File() = default;

util::Status File::open() {
  // The owner's alone, whatever the umask: a line may name a host's files and their failures.
  // Closed before each rotation.
  fs::OpenOptions options;
  options.mode = 0600;
  TRY_ASSIGN(file_, fs::Open(path_, fs::Access::append, options));
  (void)fs::SetMode(path_, 0600);  // one made by an older version was 0644; Windows keeps its folder's rights
  auto size = file_.Size();
  size_ = size ? *size : 0;
  return {};
}

void File::rotate() {
  (void)file_.Close();  // a log line has nowhere else to go: a lost flush cannot be reported
  // Oldest first, so that every generation moves up by one and the oldest one falls off.
  // A failed rename leaves that generation where it is; the live file is then reopened
  // and grows on, and the next line tries again.
  std::error_code ec;
  auto generation = [&](int n) { return utf8path::ToPath(path_ + "." + std::to_string(n)); };
  if (limits_.keep > 0) {
    stdfs::remove(generation(limits_.keep), ec);
    for (int n = limits_.keep - 1; n >= 1; --n) {
      if (stdfs::exists(generation(n), ec)) stdfs::rename(generation(n), generation(n + 1), ec);
    }
    stdfs::rename(utf8path::ToPath(path_), generation(1), ec);
  } else {
    stdfs::remove(utf8path::ToPath(path_), ec);
  }
}

util::Status File::Append(std::string_view line) {
  if (file_.IsOpen() && size_ > 0 && size_ + line.size() > limits_.maxBytes) rotate();
  // Closed by a rotation, or by a failed open before: opened again here, its failure returned.
  if (!file_.IsOpen()) TRY(open());
  if (auto st = file_.Write(line); !st) {
    // A part may have gone out: count what the file holds now.
    if (auto size = file_.Size()) size_ = *size;
    return st;
  }
  size_ += line.size();
  return {};
}

}  // namespace logfile
