// What each installer type needs from an installation's "config" map: the one place that
// knows it, for the configuration check and the installers' own tables alike.
#include <array>

#include "app/config/config.hpp"

namespace config {
namespace {

struct TypeRule {
  std::string_view type;
  // Keys every installation of the type must set.
  std::vector<std::string_view> required;
  // Keys needed unless `alternative` is set ("fullchain_path" stands for "cert_path" and "chain_path").
  std::vector<std::string_view> requiredUnlessAlternative;
  std::string_view alternative;
  // Keys the type reads when they are set.
  std::vector<std::string_view> optional;
};

const std::array<TypeRule, 3>& rules() {
  static const std::array<TypeRule, 3> table = {{
      {kTypeIIS, {"site"}, {}, {}, {"hostname"}},
      {kTypeExchange, {}, {}, {}, {}},
      {kTypeApache,
       {"key_path", "reload"},
       {"cert_path", "chain_path"},
       "fullchain_path",
       {"fullchain_path", "config_test", "verify_tls"}},
  }};
  return table;
}

const TypeRule* ruleFor(std::string_view type) {
  for (const auto& r : rules())
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

bool KnownInstallerType(std::string_view type) { return ruleFor(type) != nullptr; }

std::vector<std::string_view> KnownKeys(std::string_view type) {
  const TypeRule* rule = ruleFor(type);
  if (!rule) return {};
  std::vector<std::string_view> keys = rule->required;
  keys.insert(keys.end(), rule->requiredUnlessAlternative.begin(), rule->requiredUnlessAlternative.end());
  keys.insert(keys.end(), rule->optional.begin(), rule->optional.end());
  return keys;
}

std::vector<std::string> InstallationProblems(const Installation& inst) {
  const TypeRule* rule = ruleFor(inst.Type);
  if (!rule) return {"unknown installer type \"" + inst.Type + "\""};
  std::vector<std::string> problems;
  for (auto key : rule->required) {
    if (inst.Get(std::string(key)).empty()) problems.push_back("missing \"" + std::string(key) + "\"");
  }
  if (inst.Get(std::string(rule->alternative)).empty()) {
    for (auto key : rule->requiredUnlessAlternative) {
      if (inst.Get(std::string(key)).empty()) {
        problems.push_back("missing \"" + std::string(key) + "\" (needed without \"" + std::string(rule->alternative) +
                           "\")");
      }
    }
  }
  return problems;
}

}  // namespace config
