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

// Return `value` with its C0 control characters and DEL written as \xHH, for a message.
std::string shown(const std::string& value) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 0xf];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// True when `value` holds a C0 control character, DEL, or a C1 control character in UTF-8.
bool hasControl(const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(value[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// openssl stops a subject value at a NUL and takes other control characters into the
// certificate as they are, so a value holding one is refused before anything is touched.
util::Status checkSubject(const std::string& domain) {
  if (hasControl(domain)) return util::Fail("common name \"" + shown(domain) + "\" holds a control character");
  const std::pair<const char*, std::string> fields[] = {{settings::kOrg, settings::Org()},
                                                        {settings::kCountry, settings::Country()},
                                                        {settings::kState, settings::State()},
                                                        {settings::kLocality, settings::Locality()}};
  for (const auto& [name, value] : fields) {
    if (hasControl(value)) return util::Fail(std::string(name) + " \"" + shown(value) + "\" holds a control character");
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
  std::string dirName = paths::DirName(domain, id);
  std::string privateDir = paths::PrivateKey(dirName);
  std::string csrDir = paths::CSR(dirName);
  TRY(store::RefuseLinks(privateDir, {"new", "backup", "staging"}));
  TRY(store::RefuseLinks(csrDir, {"new", "backup", "staging"}));
  TRY(acl::MakeProtectedDirs(privateDir));
  TRY(acl::MakeProtectedDirs(csrDir));

  // All or nothing: the key and the CSR are made in "staging" beside "new", and only when
  // both exist does the previous generation move to "backup". A failed run leaves "new"
  // and "backup" exactly as they were, so the key in service is never dropped by it.
  std::string keyStaging = fs::Join(privateDir, "staging");
  std::string csrStaging = fs::Join(csrDir, "staging");
  TRY(fs::RemoveAll(keyStaging));  // left by a run that was cut off
  TRY(fs::RemoveAll(csrStaging));
  struct Cleanup {
    const std::string &key, &csr;
    bool keep = false;
    ~Cleanup() {
      if (keep) return;
      // A destructor returns nothing: what stays behind is said, and the next run removes it.
      for (const std::string* dir : {&key, &csr}) {
        if (auto st = fs::RemoveAll(*dir); !st) out::Warning(st.error().message());
      }
    }
  } cleanup{keyStaging, csrStaging};
  TRY(acl::MakeProtectedDirs(keyStaging));
  TRY(acl::MakeProtectedDirs(csrStaging));
  std::string keyPath = fs::Join(keyStaging, "key.key");
  std::string csrPath = fs::Join(csrStaging, "csr.csr");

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
  TRY(store::Promote(csrDir, "csr.csr"));
  TRY(store::Promote(privateDir, "key.key"));
  cleanup.keep = true;
  out::Line("Done");
  return text;
}

}  // namespace csr
