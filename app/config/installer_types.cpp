// Judging an installation's "config" map against the rule of its type, for the configuration
// check, the start-up warnings and the file installers alike; the rules themselves are the
// installers' own (app/installers/types holds them all).
#include <algorithm>

#include "app/config/config.hpp"
#include "util/text.hpp"

namespace config {

const TypeRule* RuleFor(const TypeRules& rules, std::string_view type) {
  for (const auto& r : rules)
    if (r.type == type) return &r;
  return nullptr;
}

namespace {

// The kind of every config key some type reads, by name: a type added to the installer table
// names the kind of each new key here, and `check` then looks at its values the right way.
constexpr std::pair<std::string_view, KeyKind> kKeyKinds[] = {
    {"cert_path", KeyKind::destination},
    {"chain_path", KeyKind::destination},
    {"fullchain_path", KeyKind::destination},
    {"key_path", KeyKind::destination},
    {"pfx_path", KeyKind::destination},
    {"combined_path", KeyKind::destination},
    {"reload", KeyKind::command},
    {"config_test", KeyKind::command},
    {"verify_tls", KeyKind::address},
    {"verify_tls_name", KeyKind::other},
    {"site", KeyKind::other},
    {"hostname", KeyKind::other},
};

}  // namespace

std::optional<KeyKind> KindOfKey(std::string_view key) {
  for (const auto& [name, kind] : kKeyKinds)
    if (name == key) return kind;
  return std::nullopt;
}

std::optional<std::string_view> NearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  const std::string lowKey = text::LowerAscii(key);
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (auto candidate : known) {
    size_t d = text::EditDistance(lowKey, text::LowerAscii(candidate));
    // Two slips in a long name, one in a short one: "ab" is no slip of "id".
    size_t limit = candidate.size() >= 6 ? 2 : 1;
    if (d <= limit && (!best || d < bestDistance)) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<std::string> UnknownConfigKeys(const TypeRules& rules, const Installation& inst) {
  std::vector<std::string> unknown;
  const TypeRule* rule = RuleFor(rules, inst.Type);
  if (!rule) return unknown;
  const auto known = KnownKeys(*rule);
  for (const auto& [key, value] : inst.Config) {
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  }
  return unknown;
}

std::vector<std::string_view> KnownKeys(const TypeRule& rule) {
  std::vector<std::string_view> keys = rule.required;
  keys.insert(keys.end(), rule.requiredUnlessAlternative.begin(), rule.requiredUnlessAlternative.end());
  keys.insert(keys.end(), rule.atLeastOne.begin(), rule.atLeastOne.end());
  keys.insert(keys.end(), rule.optional.begin(), rule.optional.end());
  return keys;
}

std::vector<std::string_view> KnownKeys(const TypeRules& rules, std::string_view type) {
  const TypeRule* rule = RuleFor(rules, type);
  return rule ? KnownKeys(*rule) : std::vector<std::string_view>{};
}

std::vector<std::string> InstallationProblems(const TypeRules& rules, const Installation& inst) {
  const TypeRule* rule = RuleFor(rules, inst.Type);
  if (!rule) {
    std::string problem = "unknown installer type \"" + text::Visible(inst.Type) + "\"";
    std::vector<std::string_view> types;
    for (const auto& r : rules) types.push_back(r.type);
    if (auto near = NearestKey(inst.Type, types)) problem += " (did you mean \"" + std::string(*near) + "\"?)";
    return {problem};
  }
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
