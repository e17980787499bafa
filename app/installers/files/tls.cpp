// Which certificate a running server presents, asked with openssl s_client and compared with
// the installed one by its DER bytes.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/installers/files/files.hpp"
#include "app/openssl/openssl.hpp"
#include "app/runner/runner.hpp"
#include "util/fs.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace files {
namespace {

// Return the last non-empty line of `output`, at most 200 bytes of it.
std::string lastLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  // Once trailing CR and LF bytes are stripped, the line is whatever follows the last newline, or
  // the whole output when there is none; for "a\nb\r\n" it is "b".
  auto nl = output.find_last_of('\n');
  std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line.substr(0, 200));
}

// Return what openssl's `output` says about reaching `address`, in words: "connection refused by
// 127.0.0.1:8443" for "connect:errno=111", the reason of a failed handshake; else its last line.
std::string inWords(const std::string& output, const std::string& address) {
  auto at = output.find("errno=");
  if (at != std::string::npos) {
    // atoi reads the digits just past the 6 characters of "errno=" and stops at the first
    // non-digit; text with no digits there gives 0, which falls through to the default.
    int code = std::atoi(output.c_str() + at + 6);
    // Linux numbers, then the Windows socket numbers that openssl prints there.
    switch (code) {
      case 111:
      case 10061:
        return "connection refused by " + address;
      case 110:
      case 10060:
        return "connection to " + address + " timed out";
      case 113:
      case 10065:
        return "no route to " + address;
      case 101:
      case 10051:
        return "network unreachable for " + address;
      case 104:
      case 10054:
        return "connection reset by " + address;
      default:
        break;
    }
  }
  // "...:error:0A00010B:SSL routines:ssl3_get_record:wrong version number:../ssl/record/...".
  auto ssl = output.find("SSL routines:");
  if (ssl != std::string::npos) {
    // 13 is the length of "SSL routines:", so `func` is the colon that ends the function name, and
    // the reason lies between it and the next colon, such as "wrong version number".
    auto func = output.find(':', ssl + 13);
    // With no further colon, `end` stays npos and substr takes the reason to the end of the
    // output.
    auto end = func == std::string::npos ? func : output.find(':', func + 1);
    if (func != std::string::npos) {
      return "TLS handshake with " + address +
             " failed: " + output.substr(func + 1, end == std::string::npos ? end : end - func - 1);
    }
  }
  // Covers refusals that openssl words without an errno number.
  if (output.find("Connection refused") != std::string::npos) return "connection refused by " + address;
  return lastLine(output);
}

}  // namespace

std::optional<std::string> AddressProblem(std::string_view address) {
  const std::string expected = "; expected host:port or [v6]:port, for example localhost:443";
  // Each problem is a phrase to put after the address, followed by the expected form; nothing is
  // returned for a usable address.
  if (address.find("://") != std::string_view::npos) return "is a URL, not an address" + expected;
  std::string_view host, port;
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return "has no closing ]" + expected;
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return "has no port" + expected;
    // In "[::1]:8443" the host is "::1" and the port is everything after "]:", so "[::1]8443" is
    // reported as having no port.
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return "has no port" + expected;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host means an IPv6 address that was
    // written without brackets.
    if (host.find(':') != std::string_view::npos) return "is an IPv6 address without brackets" + expected;
  }
  if (host.empty()) return "has no host" + expected;
  if (port.empty()) return "has no port" + expected;
  // Checking the length first keeps stoi within int range; "99999" passes here but fails the range
  // check below, as does "0".
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return "has a port that is not a number from 1 to 65535" + expected;
  const int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return "has a port that is not a number from 1 to 65535" + expected;
  return std::nullopt;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool letter = false;
  for (const auto& label : text::Split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alpha && !(c >= '0' && c <= '9') && c != '-') return false;
      letter = letter || alpha;
    }
  }
  return letter;  // an IPv4 address is no host name
}

// Reads the installed certificate, chooses the name to send, then runs s_client repeatedly until
// the served certificate's DER equals the installed one or the window runs out. The error names
// the server name that was sent.
util::Status VerifyServed(std::string_view type, const std::string& address, const std::string& serverName,
                          const std::string& certFile, std::chrono::milliseconds window, const Runner& run,
                          timer::Timer& timer) {
  std::string name = serverName;
  auto fail = [&](const std::string& seen) {
    return util::Fail(std::string(type) + " did not serve the new certificate: " + seen +
                      (name.empty() ? " (no server name sent)" : " (server name sent: " + name + ")"));
  };
  auto installedText = fs::ReadFile(certFile);
  if (!installedText) return fail(installedText.error().message());
  auto installed = pem::Block(*installedText, "CERTIFICATE");
  if (!installed) return fail("no certificate in " + certFile);
  // The common name is sent only when it looks like a host name; a wildcard such as
  // "*.example.com" fails IsHostName because of the '*', so -noservername is used instead.
  if (name.empty()) {
    std::string cn = pem::CommonName(*installed);
    if (IsHostName(cn)) name = cn;
  }
  std::vector<std::string> args{"s_client", "-connect", address};
  if (name.empty()) {
    args.push_back("-noservername");
  } else {
    args.insert(args.end(), {"-servername", name});
  }

  const auto deadline = timer.Now() + window;
  std::string seen;
  for (;;) {
    // Each attempt is bounded by what is left of the window (at least a second), so a server
    // that accepts and never answers cannot hold the installation.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - timer.Now());
    // When the deadline has already passed, `left` is zero or negative, so the attempt still gets
    // the full minimum of 1000 ms.
    auto asked = run(std::max(left, std::chrono::milliseconds(1000)), openssl::Program(), args);
    auto served = pem::Block(asked.output, "CERTIFICATE");
    if (served && *served == *installed) return {};
    if (served) {
      seen = address + " served serial " + pem::Serial(*served) + ", installed serial " + pem::Serial(*installed);
    } else {
      std::string detail = inWords(asked.output, address);
      // inWords returns empty only when openssl printed nothing useful; the run's own error is
      // then used, or "no certificate" if the run succeeded.
      if (detail.empty()) detail = asked.status ? "no certificate" : asked.status.error().message();
      seen = "no certificate from " + address + " within " + runner::FormatDuration(window) + ": " + detail;
    }
    // Stops when another pause would reach or pass the deadline, so a window of 0 makes exactly
    // one attempt and the latest failure is reported.
    if (timer.Now() + kVerifyPause >= deadline) return fail(seen);
    timer.SleepFor(kVerifyPause);
  }
}

}  // namespace files
