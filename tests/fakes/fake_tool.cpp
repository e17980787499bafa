// Stand-in for an outside program this machine cannot run (PowerShell, iisreset), built once
// per program name (FAKE_NAME). It records how it was called and answers by rules.
//
// VASTREL_FAKE_LOG: a file to which one JSON line per call is appended:
//   {"program": NAME, "argv": [every argument after the program's own name]}
//   plus, on Windows, "raw": the command line as the program received it (GetCommandLineW);
//   "argv" is then the C runtime's split of it.
//   With VASTREL_FAKE_ENV (names separated by commas) also "env": {NAME: its value, or null
//   when the program's environment lacks it}.
// VASTREL_FAKE_RULES: a JSON array of rules; the first rule whose "program" (if given) is NAME
//   and whose "contains" texts (a text or a list, if given) all occur in the arguments joined
//   by blanks decides the answer: "stdout" and "stderr" texts, written in that order,
//   "exit" (status, default 0) after "delay_ms" milliseconds. Without a matching rule the
//   program says so on standard error and ends with status 97.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

using Json = nlohmann::json;

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}
std::optional<std::string> lookup(const std::string& name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
}
FILE* open(const std::string& path, const char* mode) { return _wfopen(widen(path).c_str(), widen(mode).c_str()); }
#else
std::optional<std::string> lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
FILE* open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
#endif

std::string env(const char* name) { return lookup(name).value_or(""); }

void put(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string readAll(const std::string& path) {
  std::string content;
  FILE* f = open(path, "rb");
  if (!f) return content;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  std::fclose(f);
  return content;
}

bool matches(const Json& rule, const std::string& joined) {
  if (rule.contains("program") && rule["program"] != FAKE_NAME) return false;
  if (!rule.contains("contains")) return true;
  Json needles = rule["contains"].is_array() ? rule["contains"] : Json::array({rule["contains"]});
  for (const auto& needle : needles)
    if (joined.find(needle.get<std::string>()) == std::string::npos) return false;
  return true;
}

int run(const std::vector<std::string>& args, const std::string& raw) {
  Json record{{"program", FAKE_NAME}, {"argv", args}};
#ifdef _WIN32
  record["raw"] = raw;
#else
  (void)raw;
#endif
  if (std::string names = env("VASTREL_FAKE_ENV"); !names.empty()) {
    Json seen = Json::object();
    for (size_t start = 0; start <= names.size();) {
      size_t end = std::min(names.find(',', start), names.size());
      std::string name = names.substr(start, end - start);
      if (auto value = lookup(name)) {
        seen[name] = *value;
      } else {
        seen[name] = nullptr;
      }
      start = end + 1;
    }
    record["env"] = seen;
  }
  if (std::string log = env("VASTREL_FAKE_LOG"); !log.empty()) {
    if (FILE* f = open(log, "ab")) {
      put(f, record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      std::fclose(f);
    }
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  Json rules = Json::parse(readAll(env("VASTREL_FAKE_RULES")), nullptr, false);
  if (rules.is_array()) {
    for (const auto& rule : rules) {
      if (!rule.is_object() || !matches(rule, joined)) continue;
      if (rule.contains("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(rule["delay_ms"].get<long long>()));
      if (rule.contains("stdout")) put(stdout, rule["stdout"].get<std::string>());
      if (rule.contains("stderr")) put(stderr, rule["stderr"].get<std::string>());
      return rule.value("exit", 0);
    }
  }
  put(stderr, std::string("fake ") + FAKE_NAME + ": no rule for: " + joined + "\n");
  return 97;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Binary streams: the answers are written byte for byte, line feeds unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args, narrow(GetCommandLineW()));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc), ""); }
#endif
