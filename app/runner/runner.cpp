/*
 * Runs outside programs and shell command lines through util/process with their output collected,
 * turning a time-out into an error that names the command and the limit written by FormatDuration.
 * ParseTimeout reads a configured time-out and Quote shortens output for messages.
 */
#include "app/runner/runner.hpp"

#include <cstdint>

#include "util/headtail.hpp"
#include "util/process.hpp"

namespace runner {

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // Example: 90500 ms gives h=0, m=1, s=30, frac=500, written "1m30.5s"; minutes are shown
  // whenever hours are, so 7200000 ms gives "2h0m0s".
  long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string text = sign;
  if (h > 0) text += std::to_string(h) + "h";
  if (h > 0 || m > 0) text += std::to_string(m) + "m";
  text += std::to_string(s);
  if (frac != 0) {
    // Example: frac 50 gives "1050", then "050", trimmed to "05", written ".05".
    std::string digits = std::to_string(frac + 1000).substr(1);  // three digits, leading zeros kept
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Result ExecuteWithTimeout(std::chrono::milliseconds timeout, const std::string& name,
                          const std::vector<std::string>& args) {
  auto outcome = process::Run(name, args, process::Output::collect, timeout);
  // On a time-out this drops whatever the program printed, while ExecuteShell keeps it.
  if (outcome.timedOut) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    return Result{"", util::Fail("Command timed out after " + FormatDuration(timeout) + ": " + name + " " + joined)};
  }
  return Result{std::move(outcome.output), std::move(outcome.status)};
}

Result ExecuteShell(std::chrono::milliseconds timeout, const std::string& line, const process::Environment& extra) {
  auto outcome = process::RunShell(line, process::Output::collect, timeout, extra);
  if (outcome.timedOut) {
    return Result{std::move(outcome.output),
                  util::Fail("Command timed out after " + FormatDuration(timeout) + ": " + process::ShellText(line))};
  }
  return Result{std::move(outcome.output), std::move(outcome.status)};
}

util::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  std::int64_t seconds = 0;
  // More than four characters fails before any digit counts, so "0060" gives 60 but "00060" fails;
  // after a non-digit the flag stays false and later digits add nothing.
  bool digits = !text.empty() && text.size() <= 4;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) seconds = seconds * 10 + (c - '0');
  }
  if (!digits || seconds < 1 || seconds > kMaxCommandTimeout.count()) {
    return util::Fail(std::string(text) + " is not a whole number of seconds from 1 to " +
                      std::to_string(kMaxCommandTimeout.count()));
  }
  return std::chrono::milliseconds(std::chrono::seconds(seconds));
}

// Head and tail are 32 KiB each.
std::string Quote(std::string_view output) { return headtail::Shorten(output, kQuotedOutput / 2, kQuotedOutput / 2); }

Result Execute(const std::string& name, const std::vector<std::string>& args) {
  return ExecuteWithTimeout(DefaultCommandTimeout, name, args);
}

}  // namespace runner
