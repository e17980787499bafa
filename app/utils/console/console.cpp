/*
 * Runs outside commands with a time limit through process::Run. It also formats durations for
 * messages and shortens command output for quoting.
 */
#include "app/utils/console/console.hpp"

#include "util/headtail.hpp"
#include "util/process.hpp"

namespace console {

// For 3723456 ms this gives h=1, m=2, s=3, frac=456, so "1h2m3.456s". 1500 ms gives "1.5s", and
// 60000 ms gives "1m0s".
std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  // Under one second stays in milliseconds, so -250 gives "-250ms".
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string text = sign;
  if (h > 0) text += std::to_string(h) + "h";
  if (h > 0 || m > 0) text += std::to_string(m) + "m";
  text += std::to_string(s);
  if (frac != 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);  // three digits, leading zeros kept
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Result ExecuteWithTimeout(std::chrono::milliseconds timeout, const std::string& name,
                          const std::vector<std::string>& args) {
  auto outcome = process::Run(name, args, process::Output::collect, timeout);
  // On a timeout any collected output is dropped, and the message names the command and its
  // arguments.
  if (outcome.timedOut) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    return Result{"", util::Fail("Command timed out after " + FormatDuration(timeout) + ": " + name + " " + joined)};
  }
  return Result{std::move(outcome.output), std::move(outcome.status)};
}

// Keeps half of kQuotedOutput from the start of the output and half from the end.
std::string Quote(std::string_view output) { return headtail::Shorten(output, kQuotedOutput / 2, kQuotedOutput / 2); }

Result Execute(const std::string& name, const std::vector<std::string>& args) {
  return ExecuteWithTimeout(DefaultCommandTimeout, name, args);
}

}  // namespace console
