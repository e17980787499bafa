#include "app/csr/csr.hpp"

#include <optional>
#include <utility>

#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/runner/runner.hpp"
#include "app/settings/settings.hpp"
#include "app/store/store.hpp"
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

std::vector<std::string> KeyArguments(config::KeyType type, const std::string& keyFile) {
  switch (type) {
    case config::KeyType::rsa2048:
      return {"genrsa", "-out", keyFile, "2048"};
    case config::KeyType::rsa3072:
      return {"genrsa", "-out", keyFile, "3072"};
    case config::KeyType::rsa4096:
      return {"genrsa", "-out", keyFile, "4096"};
    case config::KeyType::ec256:
    case config::KeyType::ec384: {
      // A named curve: explicit parameters are refused by most TLS clients.
      const char* curve = type == config::KeyType::ec256 ? "ec_paramgen_curve:P-256" : "ec_paramgen_curve:P-384";
      return {"genpkey", "-algorithm", "EC", "-pkeyopt", curve, "-pkeyopt", "ec_param_enc:named_curve",
              "-out",    keyFile};
    }
  }
  return {};
}

std::string KeyName(const pem::PublicKey& key) {
  switch (key.algorithm) {
    case pem::PublicKey::Algorithm::rsa:
      return "rsa" + std::to_string(key.bits);
    case pem::PublicKey::Algorithm::ec:
      return key.bits ? "ec" + std::to_string(key.bits) : "an EC key on another curve";
    case pem::PublicKey::Algorithm::other:
      break;
  }
  return "a key of another algorithm";
}

bool IsOfType(const pem::PublicKey& key, config::KeyType type) { return KeyName(key) == config::KeyTypeName(type); }

namespace {

// Return why the current key at `keyFile` cannot be used for a CSR of a key of `type`, or
// nothing when it can.
std::optional<std::string> notReusable(const std::string& keyFile, config::KeyType type) {
  auto key = openssl::KeyOf(keyFile);
  if (!key) return key.error().message();
  if (!IsOfType(*key, type))
    return "it is " + KeyName(*key) + ", and the key configured is " + std::string(config::KeyTypeName(type));
  return std::nullopt;
}

}  // namespace

util::Result<std::string> Generate(std::int64_t id, const std::string& domain, const KeyPolicy& key) {
  TRY(checkSubject(domain));
  const paths::Folders folders = paths::FoldersOf(domain, id);
  const std::string& privateDir = folders.privateKey;
  const std::string& csrDir = folders.csr;
  TRY(store::RefuseLinks(privateDir, {paths::kCurrent, paths::kBackup, paths::kStaging}));
  TRY(store::RefuseLinks(csrDir, {paths::kCurrent, paths::kBackup, paths::kStaging}));
  TRY(acl::MakeProtectedDirs(privateDir));
  TRY(acl::MakeProtectedDirs(csrDir));

  const std::string program = openssl::Program();  // one search of PATH for every command
  // A key kept across renewals is used where it is: its bytes, its generation and its backup stay.
  std::string reused;
  if (key.reuse) {
    // The first renewal has no key to keep: it makes one, as without reuse.
    const std::string current = fs::Join(privateDir, paths::kCurrentKey);
    if (fs::Exists(current)) {
      if (auto why = notReusable(current, key.type))
        out::Line("Private key not reused: " + domain + ": " + *why + "; making a new one");
      else
        reused = current;
    }
  }

  // All or nothing: the key and the CSR are made in "staging" beside "new", and only when
  // both exist does the previous generation move to "backup". A failed run leaves "new"
  // and "backup" exactly as they were, so the key in service is never dropped by it.
  // (Declared in this order so that, should both go, the key's staging folder goes first.)
  store::Staging csrStaging(csrDir), keyStaging(privateDir);
  if (reused.empty()) TRY(keyStaging.Begin());
  TRY(csrStaging.Begin());
  const std::string keyPath = reused.empty() ? keyStaging.File(paths::kKeyFile) : reused;
  const std::string csrPath = csrStaging.File(paths::kCSRFile);

  const std::vector<std::string> keyArgs = KeyArguments(key.type, keyPath);
  if (reused.empty()) {
    out::Line("Generating private key: " + domain);
    // Through the command runner, so that a hung openssl cannot hold the loop past its time-out.
    TRY(runner::Execute(program, keyArgs).status);
  } else {
    out::Line("Reusing private key: " + domain);
  }

  out::Line("Generating CSR: " + domain);
  std::vector<std::string> req{"req", "-new", "-utf8", "-key", keyPath, "-out", csrPath, "-subj", buildSubject(domain)};
  // Signed with SHA-256 whatever the openssl configuration prefers; the default key's request
  // is made exactly as it always was.
  if (key.type != config::KeyType::rsa2048) req.push_back("-sha256");
  TRY(runner::Execute(program, req).status);

  // openssl makes its files with the bits it likes less the umask; below data/ every file is 0600.
  if (reused.empty()) TRY(fs::SetMode(keyPath, 0600));
  TRY(fs::SetMode(csrPath, 0600));
  if (reused.empty()) TRY(whole(keyPath, keyArgs.front()));
  std::string text;
  TRY_ASSIGN(text, whole(csrPath, "req"));
  // The CSR first: should the key's move fail, the key in service stays in "new".
  TRY(csrStaging.Promote(paths::kCSRFile));
  if (reused.empty()) TRY(keyStaging.Promote(paths::kKeyFile));
  out::Line("Done");
  return text;
}

}  // namespace csr
