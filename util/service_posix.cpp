// The service host on Linux: systemd. The agent is a systemd service when systemd started it
// (INVOCATION_ID is set for every unit it runs); SIGTERM is then its stop request, as Ctrl+C
// is in a terminal. The command words manage the unit "<name>.service" through systemctl,
// found through PATH; where systemd does not run they say so and fail.
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "util/envvar.hpp"
#include "util/exepath.hpp"
#include "util/fs.hpp"
#include "util/interrupt.hpp"
#include "util/out.hpp"
#include "util/process.hpp"
#include "util/service.hpp"
#include "util/service_unit.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"

namespace service {
namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr const char* kSystemctl = "systemctl";
// A systemctl that cannot reach the manager may hang; asking whether it runs must not.
constexpr std::chrono::seconds kProbeDeadline{15};
// Starting and stopping wait for the unit's own time-outs (90 s by default).
constexpr std::chrono::seconds kCommandDeadline{180};

std::string unitName(const Definition& def) { return def.name + ".service"; }

// The unit file: in the folder the definition names, else in the administrator's one.
std::string unitPath(const Definition& def) {
  return fs::Join(def.unitDir.empty() ? kDefaultUnitDir : def.unitDir, unitName(def));
}

std::string trim(std::string_view s) { return std::string(text::TrimBytes(s, " \t\r\n")); }

struct Answer {
  std::string output;  // trimmed
  util::Status status;
};

Answer systemctl(const std::vector<std::string>& args, std::chrono::seconds deadline = kCommandDeadline) {
  auto outcome = process::Run(kSystemctl, args, process::Output::collect, deadline);
  Answer a{trim(outcome.output), outcome.status};
  if (outcome.timedOut) a.status = util::Fail("systemctl " + args.front() + " did not answer in time");
  return a;
}

// Return the error of a failed systemctl call: what it said, else how it ended.
util::Status failure(const Answer& a) {
  if (!a.output.empty()) return util::Fail(a.output);
  return util::Fail(util::Wrap("systemctl", a.status.error()));
}

util::Status run(const std::vector<std::string>& args) {
  Answer a = systemctl(args);
  if (!a.status) return failure(a);
  return {};
}

// Succeed when systemd manages this machine. "systemctl is-system-running" prints the
// manager's state and exits non-zero for every state but "running"; any state of a live
// manager will do ("degraded" still runs services), while "offline" (no systemd as PID 1, as
// in most containers), "unknown" or no answer at all mean that there is none to ask.
util::Status requireSystemd(const std::string& word) {
  static const std::set<std::string> live = {"initializing", "starting",    "running",
                                             "degraded",     "maintenance", "stopping"};
  Answer a = systemctl({"is-system-running"}, kProbeDeadline);
  std::istringstream lines(a.output);
  for (std::string line; std::getline(lines, line);) {
    if (live.contains(trim(line))) return {};
  }
  std::string said = a.output;
  for (char& c : said) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string why =
      said.empty() && !a.status ? a.status.error().message() : "systemctl is-system-running: \"" + said + "\"";
  return util::Fail("service command \"" + word + "\" needs systemd, which is not running here (" + why +
                    "); run the agent in the foreground instead");
}

// Return `path` as one word of a unit file's command line: quoted when it holds anything
// beyond plain path characters, with "%" and "$" kept from specifier and variable expansion.
std::string execWord(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) plain = false;
  }
  if (plain) return path;
  std::string word = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
    } else if (c == '%') {
      word += "%%";
    } else if (c == '$') {
      word += "$$";
    } else {
      word += c;
    }
  }
  return word + "\"";
}

}  // namespace

std::string SystemdUnit(const Definition& def, const std::string& exe) {
  std::string text = "[Unit]\n";
  text += "Description=" + def.displayName + " - " + def.description + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + execWord(exe) + "\n";
  text += "Restart=on-failure\n";
  // A stop's SIGTERM goes to the agent alone: the programs of a file installation in progress
  // (config test, reload) run on within the agent's grace, and what is left is killed only when
  // the stop time-out, above that grace, runs out.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=" + std::to_string(def.stopTimeout.count()) + "\n";
  // What the agent and the programs it starts never need. An installation writes anywhere an
  // administrator names and its reload may start any server (apache's children change user,
  // a JVM's keytool writes code it runs, podman makes namespaces): the file system, user
  // changes, memory that is written and run, namespaces and the umask stay as they are.
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "LockPersonality=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text +=
      "CapabilityBoundingSet=~CAP_SYS_MODULE CAP_SYS_RAWIO CAP_SYS_BOOT CAP_SYS_TIME CAP_MKNOD CAP_MAC_ADMIN "
      "CAP_MAC_OVERRIDE CAP_AUDIT_CONTROL CAP_AUDIT_READ CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_SYS_PACCT "
      "CAP_SYS_TTY_CONFIG\n";
  text += "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @raw-io @reboot @swap\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

util::Result<bool> ServiceMode() {
  static const bool mode = envvar::Lookup("INVOCATION_ID").has_value();
  return mode;
}

util::Status Run(const Definition&, const Hook& start, const Hook& stop) {
  interrupt::Arm();
  TRY(start());
  interrupt::Wait();
  return stop();
}

void StopPending(std::chrono::milliseconds) {}

util::Status Install(const Definition& def) {
  std::string exe;
  TRY_ASSIGN(exe, exepath::Get());
  if (exe.find_first_of("\n\r") != std::string::npos) {
    return util::Fail("the executable's path cannot stand in a unit file: " + exe);
  }
  TRY(requireSystemd("install"));
  const std::string path = unitPath(def);
  if (fs::Exists(path)) return util::Fail("service " + def.name + " already exists");
  TRY(fs::WriteFile(path, SystemdUnit(def, exe)));
  std::error_code ec;
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  // Enabled like an automatic-start Windows service, not started.
  util::Status st;
  if (ec) st = util::Fail(util::SystemError("chmod", path, ec));
  if (st) st = run({"daemon-reload"});
  if (st) st = run({"enable", unitName(def)});
  if (!st) {
    // A unit file left behind would make the next install say the service exists already.
    if (auto removed = fs::RemoveAll(path); !removed) out::Warning(removed.error().message());
    // Whatever it answers: when it fails, it is most likely the failure returned here.
    (void)systemctl({"daemon-reload"});
    return st;
  }
  return {};
}

util::Status Uninstall(const Definition& def) {
  TRY(requireSystemd("uninstall"));
  const std::string path = unitPath(def);
  if (!fs::Exists(path)) return util::Fail("service " + def.name + " is not installed");
  // A running service is not stopped: it goes on until stopped, as on Windows.
  TRY(run({"disable", unitName(def)}));
  TRY(fs::RemoveAll(path));
  return run({"daemon-reload"});
}

util::Status Start(const Definition& def) {
  TRY(requireSystemd("start"));
  return run({"start", unitName(def)});
}

util::Status Stop(const Definition& def) {
  TRY(requireSystemd("stop"));
  // systemctl stops an inactive unit without complaint; stopping a service that does not
  // run is an error here, as it is on Windows.
  Answer active = systemctl({"is-active", unitName(def)});
  if (active.output != "active" && active.output != "activating" && active.output != "reloading") {
    return util::Fail("service " + def.name + " is not running");
  }
  return run({"stop", unitName(def)});
}

}  // namespace service
