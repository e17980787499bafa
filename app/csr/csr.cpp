#include "app/csr/csr.hpp"

#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/store/store.hpp"
#include "util/envvar.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/process.hpp"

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

}  // namespace

std::string buildSubject(const std::string& domain) {
  return "/CN=" + escapeValue(domain) + "/O=" + escapeValue(envvar::Get("ORG")) +
         "/C=" + escapeValue(envvar::Get("COUNTRY")) + "/ST=" + escapeValue(envvar::Get("STATE")) +
         "/L=" + escapeValue(envvar::Get("LOCALITY"));
}

util::Result<std::string> Generate(std::int64_t id, const std::string& domain) {
  std::string dirName = store::DirName(domain, id);
  std::string privateDir = paths::PrivateKey(dirName);
  std::string csrDir = paths::CSR(dirName);
  (void)fs::MakeDirs(privateDir);
  (void)fs::MakeDirs(csrDir);

  // Rotate before anything new is made, so the previous generation survives a failed run.
  store::Rotate(privateDir, "new", "key.key");
  store::Rotate(csrDir, "new", "csr.csr");
  std::string keyNewPath = fs::Join(privateDir, "new");
  std::string csrNewPath = fs::Join(csrDir, "new");
  TRY(fs::MakeDirs(keyNewPath));
  TRY(fs::MakeDirs(csrNewPath));
  std::string keyPath = fs::Join(keyNewPath, "key.key");
  std::string csrPath = fs::Join(csrNewPath, "csr.csr");

  out::Line("Generating private key: " + domain);
  TRY(process::Run(openssl::Program(), {"genrsa", "-out", keyPath, "2048"}, process::Output::discard).status);

  out::Line("Generating CSR: " + domain);
  std::string subject = buildSubject(domain);
  TRY(process::Run(openssl::Program(), {"req", "-new", "-key", keyPath, "-out", csrPath, "-subj", subject},
                   process::Output::discard)
          .status);

  std::string text;
  TRY_ASSIGN(text, fs::ReadFile(csrPath));
  out::Line("Done");
  return text;
}

}  // namespace csr
