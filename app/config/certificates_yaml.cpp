// Decoding certificates.yaml into the installation configuration.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <new>
#include <set>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"

namespace config {
namespace {

CertificatesConfig& globalConfig() {
  static CertificatesConfig cfg;
  return cfg;
}

// What a file may decode to is bounded (see DecodeLimits); this counts what it has used.
class Budget {
 public:
  explicit Budget(const DecodeLimits& limits) : limits_(limits) {}

  util::Status certificate() { return take(certificates_, 1, limits_.certificates, "certificates"); }
  util::Status installation() { return take(installations_, 1, limits_.installations, "installations"); }
  util::Status configEntry() { return take(entries_, 1, limits_.configEntries, "config entries"); }
  util::Status text(const std::string& t) { return take(bytes_, t.size(), limits_.textBytes, "bytes of text"); }

 private:
  const DecodeLimits& limits_;
  static util::Status take(size_t& used, size_t n, size_t max, const char* what) {
    used += n;
    if (used > max) return util::Fail("configuration too large: more than " + std::to_string(max) + " " + what);
    return {};
  }
  size_t certificates_ = 0, installations_ = 0, entries_ = 0, bytes_ = 0;
};

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Return the note that explains a YAML error at line `errorLine` of `text` caused by a tab in
// the indentation of that line or one before it, or empty text when no such line is there.
std::string tabNote(std::string_view text, int errorLine) {
  int line = 1;
  size_t pos = 0;
  while (pos < text.size() && line <= errorLine) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    size_t indent = l.find_first_not_of(" \t");
    if (l.substr(0, indent).find('\t') != std::string_view::npos) {
      return " (line " + std::to_string(line) + " is indented with a tab: YAML indents with spaces only)";
    }
    pos = end + 1;
    ++line;
  }
  return {};
}

std::string where(const YAML::Node& n) { return "line " + std::to_string(lineOf(n)) + ": "; }

// The keys a decoding passes over. Aliases can repeat one mapping without bound, so only the
// first ones are kept, each cut to a length a screen can show; the rest are counted.
class Unknown {
 public:
  static constexpr size_t kMaxKept = 1000;
  static constexpr size_t kMaxKeyBytes = 200;

  void add(const std::string& key, KeyPlace place, int line, size_t certificate, size_t installation) {
    if (kept_.size() >= kMaxKept) {
      ++dropped_;
      return;
    }
    std::string shown = key;
    if (shown.size() > kMaxKeyBytes) {
      size_t cut = kMaxKeyBytes;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut) + "...";
    }
    kept_.push_back(UnknownKey{std::move(shown), place, line, certificate, installation});
  }
  // Return how many keys are kept so far: a mark for putInLineOrder.
  size_t count() const { return kept_.size(); }
  // Sort the keys kept since `mark` by their line.
  void putInLineOrder(size_t mark) {
    std::stable_sort(kept_.begin() + static_cast<std::ptrdiff_t>(mark), kept_.end(),
                     [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  }
  std::vector<UnknownKey> take() { return std::move(kept_); }
  size_t dropped() const { return dropped_; }

 private:
  std::vector<UnknownKey> kept_;
  size_t dropped_ = 0;
};

// Return how node `n` reads in a message: a list, a mapping, or its text.
std::string found(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "`" + n.Scalar() + "`";
  }
}

util::Status cannot(const YAML::Node& n, const std::string& expected) {
  return util::Fail(where(n) + "expected " + expected + ", found " + found(n));
}

bool isNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  // A plain "null", "~" or empty scalar is YAML's null; a quoted one is text.
  if (n.IsScalar() && n.Tag() != "!") {
    const std::string& s = n.Scalar();
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
  }
  return false;
}

// Call `each(keyText, valueNode, keyLine)` for every entry of mapping `n`; a repeated key rejects it.
template <typename F>
util::Status forEachEntry(const YAML::Node& n, const std::string& expected, F&& each) {
  if (isNull(n)) return {};
  if (!n.IsMap()) return cannot(n, expected);
  std::set<std::string> seen;
  for (const auto& kv : n) {
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) return util::Fail(where(k) + "mapping keys must be scalars");
    if (!seen.insert(k.Scalar()).second) {
      return util::Fail(where(k) + "mapping key \"" + k.Scalar() + "\" already defined");
    }
    TRY(each(k.Scalar(), kv.second, lineOf(k)));
  }
  return {};
}

template <typename F>
util::Status forEachItem(const YAML::Node& n, const std::string& expected, F&& each) {
  if (isNull(n)) return {};
  if (!n.IsSequence()) return cannot(n, expected);
  for (const auto& item : n) TRY(each(item));
  return {};
}

util::Status readText(const YAML::Node& n, std::string& outText, Budget& budget) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) return cannot(n, "a text");
  TRY(budget.text(n.Scalar()));
  outText = n.Scalar();
  return {};
}

constexpr const char* kWholeNumber = "a whole number within 64 bits";

// A YAML integer: decimal with an optional sign, or 0x / 0o / 0b forms; underscores are not digits.
util::Status readInt(const YAML::Node& n, std::int64_t& outValue) {
  if (isNull(n)) return {};
  if (!n.IsScalar() || n.Tag() == "!") return cannot(n, kWholeNumber);
  std::string s = n.Scalar();
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= s.size()) return cannot(n, kWholeNumber);
  unsigned long long magnitude = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return cannot(n, kWholeNumber);
    if (d >= base) return cannot(n, kWholeNumber);
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - d) / base) return cannot(n, kWholeNumber);
    magnitude = magnitude * base + d;
  }
  constexpr unsigned long long maxPos = std::numeric_limits<std::int64_t>::max();
  if (!negative && magnitude > maxPos) return cannot(n, kWholeNumber);
  if (negative && magnitude > maxPos + 1) return cannot(n, kWholeNumber);
  outValue = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {};
}

util::Status readInstallation(const YAML::Node& n, Installation& inst, Budget& budget, Unknown& unknown,
                              const TypeRules& rules, size_t certIndex, size_t instIndex) {
  std::vector<std::pair<std::string, int>> configLines;
  const size_t mark = unknown.count();
  TRY(forEachEntry(
      n, "an installation as a mapping", [&](const std::string& key, const YAML::Node& v, int line) -> util::Status {
        if (key == "id") return readText(v, inst.ID, budget);
        if (key == "type") return readText(v, inst.Type, budget);
        if (key == "config") {
          return forEachEntry(v, "the installation's config as a mapping of texts",
                              [&](const std::string& k, const YAML::Node& val, int keyLine) -> util::Status {
                                TRY(budget.configEntry());
                                TRY(budget.text(k));
                                std::string text;
                                TRY(readText(val, text, budget));
                                inst.Config[k] = text;
                                configLines.emplace_back(k, keyLine);
                                return {};
                              });
        }
        unknown.add(key, KeyPlace::installation, line, certIndex, instIndex);
        return {};
      }));
  // Which config keys are unknown depends on the type, wherever it stands in the mapping.
  for (const auto& key : UnknownConfigKeys(rules, inst)) {
    auto it = std::find_if(configLines.begin(), configLines.end(), [&](const auto& kl) { return kl.first == key; });
    unknown.add(key, KeyPlace::config, it == configLines.end() ? 0 : it->second, certIndex, instIndex);
  }
  // A config key's type is known only once the whole installation is read: its keys join the
  // installation's own in the order of the file.
  unknown.putInLineOrder(mark);
  return {};
}

util::Status readCertificate(const YAML::Node& n, CertificateConfig& cert, Budget& budget, Unknown& unknown,
                             const TypeRules& rules, size_t certIndex, bool& hasId) {
  hasId = false;
  return forEachEntry(
      n, "a certificate as a mapping", [&](const std::string& key, const YAML::Node& v, int line) -> util::Status {
        if (key == "id") {
          hasId = !isNull(v);
          return readInt(v, cert.ID);
        }
        if (key == "key") return readText(v, cert.Key, budget);
        if (key == "reuse_key") return readText(v, cert.ReuseKey, budget);
        if (key == "installations") {
          return forEachItem(
              v, "the certificate's installations as a list", [&](const YAML::Node& item) -> util::Status {
                TRY(budget.installation());
                Installation inst;
                TRY(readInstallation(item, inst, budget, unknown, rules, certIndex, cert.Installations.size()));
                cert.Installations.push_back(std::move(inst));
                return {};
              });
        }
        unknown.add(key, KeyPlace::certificate, line, certIndex, 0);
        return {};
      });
}

util::Result<DecodedConfig> decode(std::string_view text, const TypeRules& rules, const DecodeLimits& limits) {
  DecodedConfig decoded;
  CertificatesConfig& cfg = decoded.config;
  Budget budget(limits);
  Unknown unknown;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    return util::Fail("line " + std::to_string(e.mark.line + 1) + ": nesting too deep: lists or mappings " +
                      std::to_string(e.depth()) + " levels inside each other, more than the YAML reader takes");
  } catch (const YAML::Exception& e) {
    return util::Fail("line " + std::to_string(e.mark.line + 1) + ": " + e.msg + tabNote(text, e.mark.line + 1));
  }
  TRY(forEachEntry(root, "the file's top level as a mapping",
                   [&](const std::string& key, const YAML::Node& v, int line) -> util::Status {
                     if (key != "certificates") {
                       unknown.add(key, KeyPlace::top, line, 0, 0);
                       return {};
                     }
                     return forEachItem(v, "certificates as a list", [&](const YAML::Node& item) -> util::Status {
                       TRY(budget.certificate());
                       CertificateConfig cert;
                       bool hasId = false;
                       TRY(readCertificate(item, cert, budget, unknown, rules, cfg.Certificates.size(), hasId));
                       if (!hasId) decoded.withoutId.emplace_back(cfg.Certificates.size(), lineOf(item));
                       cfg.Certificates.push_back(std::move(cert));
                       return {};
                     });
                   }));
  decoded.moreUnknownKeys = unknown.dropped();
  decoded.unknownKeys = unknown.take();
  return decoded;
}

// Return `path`'s text; a file above the size limit is refused before it is read, so that a
// mistaken file cannot make the agent take hundreds of megabytes.
util::Result<std::string> readWhole(const std::string& path) {
  try {
    // Said before opening: Windows does not open a folder at all, POSIX fails only on reading it.
    if (fs::IsDirectory(path)) return util::Fail(util::SystemError("read", path, "is a directory"));
    fs::File file;
    TRY_ASSIGN(file, fs::Open(path, fs::Access::read));
    std::uint64_t size = 0;
    TRY_ASSIGN(size, file.Size());
    const std::string tooLarge = "read " + text::Visible(path) + ": larger than " +
                                 std::to_string(kMaxCertificatesYamlBytes >> 20) +
                                 " MiB, the most a configuration may hold";
    if (size > kMaxCertificatesYamlBytes) return util::Fail(tooLarge);
    // The file may still grow while it is read: what lies beyond the limit is not taken.
    std::string text;
    char buf[65536];
    while (true) {
      std::size_t n = 0;
      TRY_ASSIGN(n, file.Read(buf, sizeof buf));
      if (n == 0) break;
      text.append(buf, n);
      if (text.size() > kMaxCertificatesYamlBytes) return util::Fail(tooLarge);
    }
    return text;
  } catch (const std::bad_alloc&) {
    return util::Fail("read " + path + ": out of memory");
  }
}

std::string whereKey(const UnknownKey& k, const CertificatesConfig& cfg, const Installation** inst) {
  *inst = nullptr;
  if (k.place == KeyPlace::top || k.certificate >= cfg.Certificates.size()) return "";
  const CertificateConfig& cert = cfg.Certificates[k.certificate];
  std::string at = "certificate " + std::to_string(cert.ID);
  if (k.place == KeyPlace::certificate || k.installation >= cert.Installations.size()) return at;
  *inst = &cert.Installations[k.installation];
  at += ", installation \"" + text::Visible((*inst)->ID) + "\"";
  if (k.place == KeyPlace::config) at += " (" + text::Visible((*inst)->Type) + ")";
  return at;
}

}  // namespace

util::Result<DecodedConfig> decodeWithin(std::string_view text, const TypeRules& rules, const DecodeLimits& limits) {
  try {
    return decode(text, rules, limits);
  } catch (const std::bad_alloc&) {
    return util::Fail("out of memory");
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

util::Result<DecodedConfig> DecodeYamlText(std::string_view text, const TypeRules& rules) {
  return decodeWithin(text, rules, DecodeLimits{});
}

util::Result<CertificatesConfig> ConfigFromYamlText(std::string_view text) {
  // The unknown keys are dropped here: no type's config keys need judging.
  auto decoded = DecodeYamlText(text, {});
  if (!decoded) return util::Fail(util::Wrap("yaml", decoded.error()));
  return std::move(decoded->config);
}

util::Result<DecodedConfig> DecodeYamlFile(const std::string& path, const TypeRules& rules) {
  std::string text;
  TRY_ASSIGN(text, readWhole(path));
  auto decoded = DecodeYamlText(text, rules);
  if (!decoded) return util::Fail(util::Wrap(text::Visible(path), decoded.error()));
  return decoded;
}

util::Result<CertificatesConfig> ConfigFromYamlFile(const std::string& path) {
  DecodedConfig decoded;
  TRY_ASSIGN(decoded, DecodeYamlFile(path, {}));
  return std::move(decoded.config);
}

std::string DescribeUnknownKey(const UnknownKey& k, const CertificatesConfig& cfg, const TypeRules& rules) {
  static const std::vector<std::string_view> top{"certificates"},
      certificate{"id", "key", "reuse_key", "installations"}, installation{"id", "type", "config"};
  const Installation* inst = nullptr;
  std::string at = whereKey(k, cfg, &inst);
  std::vector<std::string_view> typeKeys;
  const std::vector<std::string_view>* known = &top;
  if (k.place == KeyPlace::certificate) known = &certificate;
  if (k.place == KeyPlace::installation) known = &installation;
  if (k.place == KeyPlace::config && inst) {
    typeKeys = KnownKeys(rules, inst->Type);
    known = &typeKeys;
  }
  std::string line = at.empty() ? std::string() : at + ": ";
  line += "unknown ";
  if (k.place == KeyPlace::top) line += "top-level ";
  if (k.place == KeyPlace::config) line += "config ";
  line += "key \"" + text::Visible(k.key) + "\"";
  if (k.line > 0) line += ", line " + std::to_string(k.line);
  if (auto near = NearestKey(k.key, *known)) {
    line += " (did you mean \"" + std::string(*near) + "\"?)";
  } else if (k.place == KeyPlace::installation && inst) {
    // A type's own key written beside "type" instead of under "config" is a common slip.
    const auto typeKnown = KnownKeys(rules, inst->Type);
    if (std::find(typeKnown.begin(), typeKnown.end(), k.key) != typeKnown.end())
      line += " (it belongs under \"config\")";
  }
  return line;
}

util::Status SetCertificatesFromYamlFile(const std::string& path, const TypeRules& rules) {
  DecodedConfig decoded;
  TRY_ASSIGN(decoded, DecodeYamlFile(path, rules));
  // The agent works without what it does not read, but a misspelt key may be a safety option
  // that is silently off: each one is said once.
  for (const auto& k : decoded.unknownKeys) {
    out::Warning(text::Visible(path) + ": " + DescribeUnknownKey(k, decoded.config, rules) + "; ignored");
  }
  if (decoded.moreUnknownKeys > 0) {
    out::Warning(text::Visible(path) + ": " + std::to_string(decoded.moreUnknownKeys) + " more unknown keys; ignored");
  }
  globalConfig() = std::move(decoded.config);
  return {};
}

void SetCertificates(CertificatesConfig cfg) { globalConfig() = std::move(cfg); }

const CertificatesConfig& Certificates() { return globalConfig(); }

const CertificateConfig* GetCertificateConfig(std::int64_t id) {
  for (const auto& c : globalConfig().Certificates)
    if (c.ID == id) return &c;
  return nullptr;
}

}  // namespace config
