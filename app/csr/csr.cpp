#include "app/csr/csr.hpp"

#include <utility>

#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/settings/settings.hpp"
#include "app/store/store.hpp"
#include "app/utils/console/console.hpp"
#include "util/acl.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/text.hpp"

namespace csr {
namespace {

// openssl's -subj reads "/" and "+" as the start of another attribute; a backslash makes
// them (and itself) plain characters of the value.
std::string escapeValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '/' || c == '+' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// openssl stops a subject value at a NUL and takes other control characters into the
// certificate as they are, so a value holding one is refused before anything is touched.
util::Status checkSubject(const std::string& domain) {
  if (text::HasControl(domain))
    return util::Fail("common name \"" + text::EscapeControlBytes(domain) + "\" holds a control character");
  const std::pair<const char*, std::string> fields[] = {{settings::kOrg, settings::Org()},
                                                        {settings::kCountry, settings::Country()},
                                                        {settings::kState, settings::State()},
                                                        {settings::kLocality, settings::Locality()}};
  for (const auto& [name, value] : fields) {
    if (text::HasControl(value))
      return util::Fail(std::string(name) + " \"" + text::EscapeControlBytes(value) + "\" holds a control character");
  }
  return {};
}

// Return whether `text` ends with a PEM block's end line.
bool wholePem(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t newline = text.find_last_of('\n');
  std::string_view last = newline == std::string_view::npos ? text : text.substr(newline + 1);
  return last.size() > 14 && last.starts_with("-----END ") && last.ends_with("-----");
}

// Return the text of the PEM file that openssl `step` wrote at `path`, once it is whole and on
// disk: openssl reports success even when a full disk cut the file short.
util::Result<std::string> whole(const std::string& path, const std::string& step) {
  if (!fs::Exists(path)) return util::Fail("openssl " + step + " left no file at " + path);
  std::string text;
  TRY_ASSIGN(text, fs::ReadFile(path));
  if (!wholePem(text)) {
    std::string message =
        "openssl " + step + " left an incomplete " + path + " (" + std::to_string(text.size()) + " bytes";
    if (auto free = fs::FreeSpace(path)) message += ", " + std::to_string(*free) + " bytes free on its disk";
    return util::Fail(message + ")");
  }
  TRY(fs::SyncFile(path));
  return text;
}

}  // namespace

std::string buildSubject(const std::string& domain) {
  return "/CN=" + escapeValue(domain) + "/O=" + escapeValue(settings::Org()) +
         "/C=" + escapeValue(settings::Country()) + "/ST=" + escapeValue(settings::State()) +
         "/L=" + escapeValue(settings::Locality());
}

util::Result<std::string> Generate(std::int64_t id, const std::string& domain) {
  TRY(checkSubject(domain));
  const paths::Folders folders = paths::FoldersOf(domain, id);
  const std::string& privateDir = folders.privateKey;
  const std::string& csrDir = folders.csr;
  TRY(store::RefuseLinks(privateDir, {paths::kCurrent, paths::kBackup, paths::kStaging}));
  TRY(store::RefuseLinks(csrDir, {paths::kCurrent, paths::kBackup, paths::kStaging}));
  TRY(acl::MakeProtectedDirs(privateDir));
  TRY(acl::MakeProtectedDirs(csrDir));

  // All or nothing: the key and the CSR are made in "staging" beside "new", and only when
  // both exist does the previous generation move to "backup". A failed run leaves "new"
  // and "backup" exactly as they were, so the key in service is never dropped by it.
  // (Declared in this order so that, should both go, the key's staging folder goes first.)
  store::Staging csrStaging(csrDir), keyStaging(privateDir);
  TRY(keyStaging.Begin());
  TRY(csrStaging.Begin());
  std::string keyPath = keyStaging.File(paths::kKeyFile);
  std::string csrPath = csrStaging.File(paths::kCSRFile);

  out::Line("Generating private key: " + domain);
  // Through the command runner, so that a hung openssl cannot hold the loop past its time-out.
  const std::string program = openssl::Program();  // one search of PATH for both commands
  TRY(console::Execute(program, {"genrsa", "-out", keyPath, "2048"}).status);

  out::Line("Generating CSR: " + domain);
  std::string subject = buildSubject(domain);
  TRY(console::Execute(program, {"req", "-new", "-utf8", "-key", keyPath, "-out", csrPath, "-subj", subject}).status);

  // openssl makes its files with the bits it likes less the umask; below data/ every file is 0600.
  TRY(fs::SetMode(keyPath, 0600));
  TRY(fs::SetMode(csrPath, 0600));
  TRY(whole(keyPath, "genrsa"));
  std::string text;
  TRY_ASSIGN(text, whole(csrPath, "req"));
  // The CSR first: should the key's move fail, the key in service stays in "new".
  TRY(csrStaging.Promote(paths::kCSRFile));
  TRY(keyStaging.Promote(paths::kKeyFile));
  out::Line("Done");
  return text;
}

}  // namespace csr
