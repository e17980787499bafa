// Decoding certificates.yaml into the installation configuration.
#include <yaml-cpp/yaml.h>

#include <limits>
#include <new>
#include <set>

#include "app/config/config.hpp"
#include "util/fs.hpp"

namespace config {
namespace {

CertificatesConfig& globalConfig() {
  static CertificatesConfig cfg;
  return cfg;
}

// Aliases let a small file stand for a huge configuration (a list of a thousand aliases of a
// list of a thousand installations), so what it may decode to is bounded.
class Budget {
 public:
  static constexpr size_t kMaxCertificates = 100'000;
  static constexpr size_t kMaxInstallations = 100'000;
  static constexpr size_t kMaxConfigEntries = 1'000'000;
  static constexpr size_t kMaxTextBytes = 64u << 20;

  util::Status certificate() { return take(certificates_, 1, kMaxCertificates, "certificates"); }
  util::Status installation() { return take(installations_, 1, kMaxInstallations, "installations"); }
  util::Status configEntry() { return take(entries_, 1, kMaxConfigEntries, "config entries"); }
  util::Status text(const std::string& t) { return take(bytes_, t.size(), kMaxTextBytes, "bytes of text"); }

 private:
  static util::Status take(size_t& used, size_t n, size_t max, const char* what) {
    used += n;
    if (used > max) return util::Fail("yaml: configuration too large: more than " + std::to_string(max) + " " + what);
    return {};
  }
  size_t certificates_ = 0, installations_ = 0, entries_ = 0, bytes_ = 0;
};

std::string where(const YAML::Node& n) { return "yaml: line " + std::to_string(n.Mark().line + 1) + ": "; }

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

// Call `each(keyText, valueNode)` for every entry of mapping `n`; a repeated key rejects it.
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
    TRY(each(k.Scalar(), kv.second));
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

util::Status readInstallation(const YAML::Node& n, Installation& inst, Budget& budget) {
  return forEachEntry(n, "an installation as a mapping",
                      [&](const std::string& key, const YAML::Node& v) -> util::Status {
                        if (key == "id") return readText(v, inst.ID, budget);
                        if (key == "type") return readText(v, inst.Type, budget);
                        if (key == "config") {
                          return forEachEntry(v, "the installation's config as a mapping of texts",
                                              [&](const std::string& k, const YAML::Node& val) -> util::Status {
                                                TRY(budget.configEntry());
                                                TRY(budget.text(k));
                                                std::string text;
                                                TRY(readText(val, text, budget));
                                                inst.Config[k] = text;
                                                return {};
                                              });
                        }
                        return {};
                      });
}

util::Status readCertificate(const YAML::Node& n, CertificateConfig& cert, Budget& budget) {
  return forEachEntry(n, "a certificate as a mapping",
                      [&](const std::string& key, const YAML::Node& v) -> util::Status {
                        if (key == "id") return readInt(v, cert.ID);
                        if (key == "installations") {
                          return forEachItem(v, "the certificate's installations as a list",
                                             [&](const YAML::Node& item) -> util::Status {
                                               TRY(budget.installation());
                                               Installation inst;
                                               TRY(readInstallation(item, inst, budget));
                                               cert.Installations.push_back(std::move(inst));
                                               return {};
                                             });
                        }
                        return {};
                      });
}

}  // namespace

namespace {

util::Result<CertificatesConfig> decode(std::string_view text) {
  CertificatesConfig cfg;
  Budget budget;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return util::Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  TRY(forEachEntry(root, "the file's top level as a mapping",
                   [&](const std::string& key, const YAML::Node& v) -> util::Status {
                     if (key != "certificates") return {};
                     return forEachItem(v, "certificates as a list", [&](const YAML::Node& item) -> util::Status {
                       TRY(budget.certificate());
                       CertificateConfig cert;
                       TRY(readCertificate(item, cert, budget));
                       cfg.Certificates.push_back(std::move(cert));
                       return {};
                     });
                   }));
  return cfg;
}

}  // namespace

util::Result<CertificatesConfig> ParseCertificatesConfig(std::string_view text) {
  try {
    return decode(text);
  } catch (const std::bad_alloc&) {
    return util::Fail("yaml: out of memory");
  } catch (const std::exception& e) {
    return util::Fail(std::string("yaml: ") + e.what());
  }
}

util::Result<CertificatesConfig> LoadCertificatesConfig(const std::string& path) {
  std::string text;
  try {
    TRY_ASSIGN(text, fs::ReadFile(path));
  } catch (const std::bad_alloc&) {
    return util::Fail("read " + path + ": out of memory");
  }
  return ParseCertificatesConfig(text);
}

util::Status InitCertificatesConfig(const std::string& path) {
  CertificatesConfig cfg;
  TRY_ASSIGN(cfg, LoadCertificatesConfig(path));
  globalConfig() = std::move(cfg);
  return {};
}

void SetCertificates(CertificatesConfig cfg) { globalConfig() = std::move(cfg); }

const CertificateConfig* GetCertificateConfig(std::int64_t id) {
  for (const auto& c : globalConfig().Certificates)
    if (c.ID == id) return &c;
  return nullptr;
}

}  // namespace config
