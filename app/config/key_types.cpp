// The "key" and "reuse_key" of a certificate entry: which private key its CSR renewals make.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "util/text.hpp"

namespace config {
namespace {

// Every key type by its name; the first is the default.
constexpr std::array<std::pair<std::string_view, KeyType>, 5> kKeyTypes{{{"rsa2048", KeyType::rsa2048},
                                                                         {"rsa3072", KeyType::rsa3072},
                                                                         {"rsa4096", KeyType::rsa4096},
                                                                         {"ec256", KeyType::ec256},
                                                                         {"ec384", KeyType::ec384}}};

// Names that other tools give the same kinds of key, in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kOtherNames{{{"rsa", "rsa2048"},
                                                                                    {"p-256", "ec256"},
                                                                                    {"p256", "ec256"},
                                                                                    {"prime256v1", "ec256"},
                                                                                    {"secp256r1", "ec256"},
                                                                                    {"p-384", "ec384"},
                                                                                    {"p384", "ec384"},
                                                                                    {"secp384r1", "ec384"},
                                                                                    {"ecdsa", "ec256"}}};

}  // namespace

// Reverse lookup through kKeyTypes; a value not in the table gives "?" instead of failing.
std::string_view KeyTypeName(KeyType type) {
  for (const auto& [name, t] : kKeyTypes)
    if (t == type) return name;
  return "?";
}

// An empty key selects the table's first entry, rsa2048; otherwise only an exact, case-sensitive
// name is accepted.
util::Result<KeyType> KeyTypeOf(const CertificateConfig& cert) {
  if (cert.Key.empty()) return kKeyTypes.front().second;
  for (const auto& [name, type] : kKeyTypes)
    if (cert.Key == name) return type;
  // The error lists every name in table order, giving "rsa2048, rsa3072, rsa4096, ec256 or ec384".
  std::vector<std::string_view> names;
  std::string list;
  for (size_t i = 0; i < kKeyTypes.size(); ++i) {
    names.push_back(kKeyTypes[i].first);
    if (i > 0) list += i + 1 == kKeyTypes.size() ? " or " : ", ";
    list += kKeyTypes[i].first;
  }
  std::string message = "key \"" + text::Visible(cert.Key) + "\" is not a key type";
  // A near spelling is looked for first: "RSA2048" fails the exact match, but lowered it is at
  // distance 0 from "rsa2048", so that name is suggested.
  std::optional<std::string_view> near = NearestKey(cert.Key, names);
  const std::string lower = text::LowerAscii(cert.Key);
  // Other tools' names are consulted only when no spelling was near: "P-256" is two edits from
  // "ec256", over the one-edit limit for a five-letter name, so the table supplies "ec256".
  for (const auto& [other, name] : kOtherNames)
    if (!near && lower == other) near = name;
  if (near) message += " (did you mean \"" + std::string(*near) + "\"?)";
  return util::Fail(message + "; expected " + list);
}

// Only these exact spellings are accepted, and an empty value means false; anything else, such as
// "yes", is an error.
util::Result<bool> ReuseKeyOf(const CertificateConfig& cert) {
  // YAML's own spellings of the two booleans.
  for (std::string_view yes : {"true", "True", "TRUE"})
    if (cert.ReuseKey == yes) return true;
  for (std::string_view no : {"", "false", "False", "FALSE"})
    if (cert.ReuseKey == no) return false;
  return util::Fail("reuse_key \"" + text::Visible(cert.ReuseKey) + "\" is neither true nor false");
}

}  // namespace config
