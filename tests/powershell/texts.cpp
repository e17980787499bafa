// Prints every PowerShell text the installers write, as JSON lines, for the grammar check beside
// it (check_texts.mjs). The texts come from the installers themselves: each runs whole against a
// runner that records every command and answers like a healthy host, once with a plain value and
// once with each hostile one in every place a value goes (site, host name, port, PFX path,
// thumbprint, another site that used the previous certificate), and the removal of a previous
// certificate with each value as its thumbprint.
//
// The installers' log lines go to standard error. Each line: {"installer", "call" (its index in the run), "value",
// "forms" (the value as it may be inserted: whole, trimmed, without colons, its last line trimmed), "text", "plain"
// (the same call's text with the plain value)}. Exits non-zero when a run fails or the runs differ in their calls.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/installers/iis/iis_internal.hpp"
#include "app/installers/windowsexchange/windowsexchange_internal.hpp"
#include "util/text.hpp"

namespace {

using Json = nlohmann::json;

// The marker every hostile value is compared against.
const std::string kPlain = "plain";

// Quotes of both kinds, backticks, sub-expressions and variables, line ends, non-ASCII,
// statement and pipe separators, PowerShell's typographic quotes, comments and a trailing backtick.
const std::vector<std::string> kHostile = {
    "O'Brien's \"shop\" ''",
    "back`tick``s `n `t `0 `",
    "$(Remove-Item C:\\ -Recurse) ${x} $env:TEMP $_ $$ @(1)",
    "line one\nline two\r\n\tthree\r",
    "\xC3\xA9"
    "cole \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 caf\xC3\xA9",
    "a; calc | Out-Null & b && c || d",
    "\xE2\x80\x9C"
    "left\xE2\x80\x9D right \xE2\x80\x9E"
    "low \xE2\x80\x98single\xE2\x80\x99",
    "# comment <# block #> @' here '@ @\" here \"@",
    "\"",
    "`",
};

// A certificate for the data store's backup, so that "rebind: previous" has one to look for.
const std::string kPreviousPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgTCCASegAwIBAgIUNVkr1dQBtEtLcYhzctBNSXGQP4YwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLb2xkLmV4YW1wbGUwHhcNMjYxMjE4MDAwMjE1WhcNMzYxMjE1\n"
    "MDAwMjE1WjAWMRQwEgYDVQQDDAtvbGQuZXhhbXBsZTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABBUdnZ8Uc+m2c1ZA2QFYy/7EK8SYy6vSj64czRvnAp/NYXX97xAw\n"
    "uzzALVwq7bA8916p71A6jY4BRSOigWWpxSqjUzBRMB0GA1UdDgQWBBT1VmW0QMO5\n"
    "qwFDEKkzUQLpgZIhxTAfBgNVHSMEGDAWgBT1VmW0QMO5qwFDEKkzUQLpgZIhxTAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIHyFpDVjNY0jqbc1TKYI\n"
    "r6Bgo+KuIcQxJGQ4yYsHmkOHAiEA266iA07SvwNVSbbJRfr0FKbxBSVNBkivktoI\n"
    "h5pvih0=\n"
    "-----END CERTIFICATE-----\n";

std::string withoutColons(std::string s) {
  std::erase(s, ':');
  return s;
}

// Return the last line of `s`, trimmed: what the Exchange import takes as the thumbprint.
std::string lastLine(const std::string& s) { return std::string(text::TrimSpace(s.substr(s.rfind('\n') + 1))); }

struct Call {
  std::string program, text;
};

// Answers like a healthy host on which `value` names the site, the host name, the port, the
// thumbprint and another site on the previous certificate `previous`; records every call.
struct Host {
  std::string value, previous;
  std::vector<Call> calls;

  runner::Runner runner() {
    return [this](std::chrono::milliseconds, const std::string& program, const std::vector<std::string>& args) {
      const std::string text = args.size() == 2 ? args[1] : "";
      calls.push_back({program, text});
      const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
      const std::string bindingInformation = "*:443" + withoutColons(value) + ":" + withoutColons(value);
      if (has("-InputObject $found")) {
        return answer(
            Json::array(
                {{{"site", value + " 2"}, {"bindingInformation", bindingInformation}, {"certificateHash", previous}}})
                .dump());
      }
      if (has("ConvertTo-Json")) return answer(Json::array({{{"bindingInformation", bindingInformation}}}).dump());
      if (has("Get-Website -Name")) return answer(value + "\r\n");
      if (has("Import-PfxCertificate") || has("Import-ExchangeCertificate")) return answer(value + "\r\n");
      if (has("MsiInstallPath")) return answer("C:\\Exchange\\\r\n");
      return answer("");
    };
  }
  static runner::Result answer(std::string output) { return {std::move(output), {}}; }
};

struct Run {
  std::vector<Call> calls;
  std::string error;
};

// Run installer `which` with `value` in every place, its files in `dir` (made afresh: every run
// has the same paths but for the value).
Run runWith(const std::string& which, const std::string& value, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "backup");
  std::ofstream(dir / "backup" / "cert.pem", std::ios::binary) << kPreviousPem;
  const auto pfx = dir / ("cert " + value + ".pfx");
  std::ofstream(pfx, std::ios::binary) << "PFX";
  store::StoreLocation location{"", "", "", pfx.string(), "", (dir / "backup").string()};
  Host host{value, iis::previousThumbprint(location.BackupDir).value().value_or(""), {}};
  util::Status status;
  if (which == "iis") {
    config::Installation inst{
        "web",
        "iis",
        {{"site", value}, {"hostname", withoutColons(value)}, {"rebind", "previous"}, {"remove_previous", "true"}}};
    auto installed = iis::install(inst, location, host.runner());
    if (!installed) status = util::Fail(std::move(installed).error());
  } else {
    status = windowsexchange::install(location, host.runner());
  }
  return {std::move(host.calls), status ? "" : status.error().message()};
}

}  // namespace

int main() {
  std::random_device random;
  const auto root = std::filesystem::temp_directory_path() / ("vastrel-texts-" + std::to_string(random()));
  const auto dir = root / "run";
  int failures = 0;
  for (const std::string which : {"iis", "windows_exchange"}) {
    const Run plain = runWith(which, kPlain, dir);
    if (!plain.error.empty()) {
      std::cerr << which << " with a plain value failed: " << plain.error << "\n";
      ++failures;
      continue;
    }
    for (const std::string& value : kHostile) {
      const Run hostile = runWith(which, value, dir);
      if (!hostile.error.empty() || hostile.calls.size() != plain.calls.size()) {
        std::cerr << which << " with " << Json(value).dump() << ": " << hostile.calls.size() << " calls, not "
                  << plain.calls.size() << "; " << hostile.error << "\n";
        ++failures;
        continue;
      }
      const std::string trimmed(text::TrimSpace(value));
      const Json forms = {value, trimmed, withoutColons(value), lastLine(trimmed)};
      for (size_t i = 0; i < plain.calls.size(); ++i) {
        if (plain.calls[i].program != "powershell") continue;
        std::cout << Json{{"installer", which},
                          {"call", i},
                          {"value", value},
                          {"forms", forms},
                          {"text", hostile.calls[i].text},
                          {"plain", plain.calls[i].text}}
                         .dump(-1, ' ', false, Json::error_handler_t::strict)
                  << "\n";
      }
    }
  }
  // The removal of a previous certificate runs only when nothing names it, so it is printed here
  // with each value as the thumbprint (the installer inserts the stored certificate's SHA-1).
  for (const std::string& value : kHostile) {
    const std::string trimmed(text::TrimSpace(value));
    std::cout << Json{{"installer", "iis remove_previous"},
                      {"call", 0},
                      {"value", value},
                      {"forms", {value, trimmed, withoutColons(value), lastLine(trimmed)}},
                      {"text", iis::removalText(value)},
                      {"plain", iis::removalText(kPlain)}}
                     .dump(-1, ' ', false, Json::error_handler_t::strict)
              << "\n";
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
