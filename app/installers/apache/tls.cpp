// What the installer asks openssl: whether a key belongs to a certificate, and which
// certificate a running server presents. Certificates and keys are compared by their DER
// bytes, never by their text, so line ends and line lengths of a PEM file do not matter.
#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "app/installers/apache/apache.hpp"
#include "app/openssl/openssl.hpp"
#include "app/utils/console/console.hpp"
#include "util/fs.hpp"
#include "util/timer.hpp"

namespace apache {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Return the bytes of Base64 text `text` (blanks and line ends ignored), or nothing when it is not Base64.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Return the DER bytes of the first PEM block labelled `label` in `text`, or nothing.
std::optional<std::string> pemBlock(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  b += begin.size();
  auto e = text.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  return decodeBase64(text.substr(b, e - b));
}

// Return the body of the DER element at the start of `der` with tag `tag`, and move `der` past it.
std::optional<std::string_view> derElement(std::string_view& der, unsigned char tag) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != tag) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  if (len & 0x80) {
    std::size_t count = len & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  if (der.size() - header < len) return std::nullopt;
  std::string_view body = der.substr(header, len);
  der.remove_prefix(header + len);
  return body;
}

// Return the serial number of DER certificate `der` in upper-case hexadecimal, as openssl writes it.
std::string serialOf(std::string_view der) {
  auto cert = derElement(der, 0x30);
  if (!cert) return "?";
  auto tbs = derElement(*cert, 0x30);
  if (!tbs) return "?";
  if (!tbs->empty() && static_cast<unsigned char>((*tbs)[0]) == 0xa0) derElement(*tbs, 0xa0);  // version
  auto serial = derElement(*tbs, 0x02);
  if (!serial || serial->empty()) return "?";
  std::string_view digits = *serial;
  while (digits.size() > 1 && digits[0] == 0) digits.remove_prefix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : digits) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Return the last non-empty line of `output`, at most 200 bytes of it.
std::string lastLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  auto nl = output.find_last_of('\n');
  std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line.substr(0, 200));
}

// Return the first non-empty line of `output`, at most 200 bytes of it.
std::string firstLine(std::string_view output) {
  while (!output.empty() && (output.front() == '\n' || output.front() == '\r')) output.remove_prefix(1);
  std::string_view line = output.substr(0, output.find_first_of("\r\n"));
  return std::string(line.substr(0, 200));
}

// Return the DER public key that openssl prints for `args`, or the reason it could not.
util::Result<std::string> publicKey(const std::vector<std::string>& args, const std::string& file) {
  auto run = console::Execute(openssl::Program(), args);
  if (!run.status) {
    // openssl names the file and what it could not read on its first line.
    std::string said = firstLine(run.output);
    if (said.empty()) said = file + ": " + run.status.error().message();
    return util::Fail(util::Error(said, run.status.error()));
  }
  auto der = pemBlock(run.output, "PUBLIC KEY");
  if (!der) return util::Fail(file + ": openssl printed no public key");
  return *der;
}

}  // namespace

util::Status checkKeyMatch(const std::string& keyFile, const std::string& certFile) {
  auto unreadable = [](util::Error cause) {
    std::string text = "cannot read certificate or private key: " + cause.message();
    return util::Fail(util::Error(std::move(text), std::move(cause)));
  };
  // An empty pass phrase, so that an encrypted key fails at once instead of waiting for one.
  auto keyPub = publicKey({"pkey", "-in", keyFile, "-pubout", "-passin", "pass:"}, keyFile);
  if (!keyPub) return unreadable(keyPub.error());
  auto certPub = publicKey({"x509", "-in", certFile, "-noout", "-pubkey"}, certFile);
  if (!certPub) return unreadable(certPub.error());
  if (*keyPub != *certPub) return util::Fail("private key does not match certificate");
  return {};
}

util::Status verifyServed(const std::string& address, const std::string& certFile, std::chrono::milliseconds window) {
  auto fail = [](const std::string& seen) { return util::Fail("apache did not serve the new certificate: " + seen); };
  auto installedText = fs::ReadFile(certFile);
  if (!installedText) return fail(installedText.error().message());
  auto installed = pemBlock(*installedText, "CERTIFICATE");
  if (!installed) return fail("no certificate in " + certFile);

  const auto deadline = timer::Clock::now() + window;
  std::string seen;
  for (;;) {
    // Each attempt is bounded by what is left of the window (at least a second), so a server
    // that accepts and never answers cannot hold the installation.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - timer::Clock::now());
    auto run = console::ExecuteWithTimeout(std::max(left, std::chrono::milliseconds(1000)), openssl::Program(),
                                           {"s_client", "-connect", address});
    auto served = pemBlock(run.output, "CERTIFICATE");
    if (served && *served == *installed) return {};
    if (served) {
      seen = address + " served serial " + serialOf(*served) + ", installed serial " + serialOf(*installed);
    } else {
      std::string detail = lastLine(run.output);
      if (detail.empty()) detail = run.status ? "no certificate" : run.status.error().message();
      seen = "no certificate from " + address + " within " + console::FormatDuration(window) + ": " + detail;
    }
    if (timer::Clock::now() + std::chrono::milliseconds(250) >= deadline) return fail(seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace apache
