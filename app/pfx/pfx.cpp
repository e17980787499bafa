#include "app/pfx/pfx.hpp"

#include <cstdint>
#include <string_view>

#include "app/openssl/openssl.hpp"
#include "app/runner/runner.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"

namespace pfx {

std::vector<std::string> Arguments(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& pfxFile) {
  std::vector<std::string> args{"pkcs12", "-export", "-out", pfxFile, "-inkey", keyFile, "-in", certFile, "-passout",
                                "pass:",
                                // OpenSSL 3 defaults to AES-256 with PBKDF2 and a SHA-256 MAC, which Windows
                                // Server 2016 cannot import ("The password you entered is incorrect"). The
                                // password is empty, so the cipher protects nothing: take what every Windows reads.
                                "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"};
  if (!chainFile.empty() && fs::Exists(chainFile)) {
    args.push_back("-certfile");
    args.push_back(chainFile);
  }
  return args;
}

namespace {

// Return whether `der` is exactly one whole DER SEQUENCE, as a PKCS#12 file is.
bool wholeSequence(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  auto first = static_cast<unsigned char>(der[1]);
  if (first < 0x80) return der.size() == 2 + std::size_t{first};
  std::size_t lengthBytes = first & 0x7f;
  if (lengthBytes == 0 || lengthBytes > 4 || der.size() < 2 + lengthBytes) return false;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | static_cast<unsigned char>(der[2 + i]);
  return der.size() == 2 + lengthBytes + length;
}

// Check the PFX that openssl wrote at `built`, flush it and put it in place at `pfxFile`.
util::Status keep(const std::string& built, const std::string& pfxFile) {
  std::string der;
  TRY_ASSIGN(der, fs::ReadFile(built));
  // openssl reports success even when a full disk cut its output short.
  if (!wholeSequence(der)) {
    std::string text = "failed to generate PFX: openssl wrote an incomplete " + pfxFile + " (" +
                       std::to_string(der.size()) + " bytes)";
    if (auto free = fs::FreeSpace(built)) text += ", " + std::to_string(*free) + " bytes free on its disk";
    return util::Fail(text);
  }
  TRY(fs::SetMode(built, 0600));  // it holds the key, and openssl's bits follow the umask
  TRY(fs::SyncFile(built));
  TRY(fs::Rename(built, pfxFile));
  return {};
}

}  // namespace

util::Status Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile) {
  // A PFX from an earlier build or delivery must not outlive a build that fails: it may hold
  // another certificate.
  TRY(fs::RemoveFile(pfxFile));
  // openssl writes beside the PFX; only a whole one takes its name.
  std::string built = fs::TempBeside(pfxFile);
  auto outcome = runner::Execute(openssl::Program(), Arguments(certFile, keyFile, chainFile, built));
  if (!outcome.status) {
    if (auto removed = fs::RemoveFile(built); !removed) out::Warning(removed.error().message());
    const util::Error& cause = outcome.status.error();
    return util::Fail(util::Error("failed to generate PFX: " + cause.message() + "\n" + outcome.output, cause));
  }
  if (auto st = keep(built, pfxFile); !st) {
    if (auto removed = fs::RemoveFile(built); !removed) out::Warning(removed.error().message());
    return st;
  }
  // The folder too, so that the new name survives a power loss.
  return fs::SyncDir(fs::Join(pfxFile, ".."));
}

util::Result<std::string> Validate(const std::string& path) {
  if (path.empty()) return util::Fail("invalid internal state: PFX file path is empty");
  auto found = fs::Stat(path);
  if (!found) return util::Fail(util::Wrap("cannot access PFX file", found.error()));
  if (!*found) return util::Fail("PFX file not found: " + path);
  return path;
}

}  // namespace pfx
