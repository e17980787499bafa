// What each installer type needs from an installation's "config" map: the one place that
// knows it, for the configuration check and the installers' own tables alike.
#include <array>

#include "app/config/config.hpp"

namespace config {
namespace {

const std::array<TypeRule, 5>& rules() {
  static const std::array<TypeRule, 5> table = {{
      {kTypeIIS, {"site"}, {}, {}, {}, {"hostname"}},
      {kTypeExchange, {}, {}, {}, {}, {}},
      {kTypeApache,
       {"key_path", "reload"},
       {"cert_path", "chain_path"},
       "fullchain_path",
       {},
       {"fullchain_path", "config_test", "verify_tls"}},
      {kTypeNginx, {"fullchain_path", "key_path", "reload"}, {}, {}, {}, {"config_test", "verify_tls"}},
      {kTypeFiles,
       {},
       {},
       {},
       {"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path"},
       {"reload", "config_test", "verify_tls"}},
  }};
  return table;
}

}  // namespace

const TypeRule* RuleFor(std::string_view type) {
  for (const auto& r : rules())
    if (r.type == type) return &r;
  return nullptr;
}

bool KnownInstallerType(std::string_view type) { return RuleFor(type) != nullptr; }

std::vector<std::string_view> KnownKeys(std::string_view type) {
  const TypeRule* rule = RuleFor(type);
  if (!rule) return {};
  std::vector<std::string_view> keys = rule->required;
  keys.insert(keys.end(), rule->requiredUnlessAlternative.begin(), rule->requiredUnlessAlternative.end());
  keys.insert(keys.end(), rule->atLeastOne.begin(), rule->atLeastOne.end());
  keys.insert(keys.end(), rule->optional.begin(), rule->optional.end());
  return keys;
}

std::vector<std::string> InstallationProblems(const Installation& inst) {
  const TypeRule* rule = RuleFor(inst.Type);
  if (!rule) return {"unknown installer type \"" + inst.Type + "\""};
  std::vector<std::string> problems;
  for (auto key : rule->required) {
    if (inst.Get(std::string(key)).empty()) problems.push_back("missing \"" + std::string(key) + "\"");
  }
  if (!rule->atLeastOne.empty()) {
    bool any = false;
    for (auto key : rule->atLeastOne) any = any || !inst.Get(std::string(key)).empty();
    if (!any) {
      std::string names;
      for (auto key : rule->atLeastOne) names += (names.empty() ? "\"" : ", \"") + std::string(key) + "\"";
      problems.push_back("missing one of " + names);
    }
  }
  if (!rule->alternative.empty() && inst.Get(std::string(rule->alternative)).empty()) {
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
