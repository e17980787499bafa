// Judging an installation's "config" map against the rule of its type, for the configuration
// check, the start-up warnings and the file installers alike; the rules themselves are the
// installers' own (app/installers/types holds them all).
#include <algorithm>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "util/text.hpp"

namespace config {

// Scan `rules` in order and return the first rule whose type equals `type`, so with two rules of
// one type the earlier wins; null when none matches, which callers below turn into empty results.
const TypeRule* RuleFor(const TypeRules& rules, std::string_view type) {
  for (const auto& r : rules)
    if (r.type == type) return &r;
  return nullptr;
}

// Search every rule, whatever its type, and return the kind of the first key named `key`; a name
// listed under several types takes the kind from the earliest rule, and nullopt means no rule
// lists it.
std::optional<KeyKind> KindOfKey(const TypeRules& rules, std::string_view key) {
  for (const auto& r : rules) {
    for (const auto& k : r.keys)
      if (k.name == key) return k.kind;
  }
  return std::nullopt;
}

// An alternative counts as given only when the rule names one and the installation's value for it
// is non-empty, so a key present with an empty value is treated as unset.
bool AlternativeSet(const TypeRule& rule, const Installation& inst) {
  return !rule.alternative.empty() && !inst.Get(std::string(rule.alternative)).empty();
}

// Destination keys with non-empty values, in the rule's key order; once the alternative is set,
// destinations needed only without it are left out even when they hold a path.
std::vector<Destination> Destinations(const TypeRule& rule, const Installation& inst) {
  const bool alternative = AlternativeSet(rule, inst);
  std::vector<Destination> written;
  for (const auto& key : rule.keys) {
    if (key.kind != KeyKind::destination) continue;
    if (alternative && key.need == Need::unlessAlternative) continue;
    std::string path = inst.Get(std::string(key.name));
    if (!path.empty()) written.push_back({std::string(key.name), std::move(path)});
  }
  return written;
}

// An installation of a type no rule covers writes nowhere, so the list is empty.
std::vector<Destination> Destinations(const TypeRules& rules, const Installation& inst) {
  const TypeRule* rule = RuleFor(rules, inst.Type);
  return rule ? Destinations(*rule, inst) : std::vector<Destination>{};
}

// Each key is judged by its need. The oneOf keys are reported all together, and only when the rule
// has some and none is set: with oneOf keys a and b both empty, a and b are listed; with b set,
// neither is. A withKey key is missing only while its companion key is set. The pointers point
// into `rule.keys`, so the rule must outlive the result.
MissingKeys Missing(const TypeRule& rule, const Installation& inst) {
  MissingKeys missing;
  const bool alternative = AlternativeSet(rule, inst);
  bool anyOf = false, hasOneOf = false;
  for (const auto& k : rule.keys) {
    const bool set = !inst.Get(std::string(k.name)).empty();
    switch (k.need) {
      case Need::always:
        if (!set) missing.always.push_back(k.name);
        break;
      case Need::unlessAlternative:
        if (!set && !alternative) missing.unlessAlternative.push_back(k.name);
        break;
      case Need::oneOf:
        hasOneOf = true;
        anyOf = anyOf || set;
        break;
      case Need::optional:
        break;
      case Need::withKey:
        if (!set && !inst.Get(std::string(k.with)).empty()) missing.withKey.push_back(&k);
        break;
    }
  }
  if (hasOneOf && !anyOf) {
    for (const auto& k : rule.keys)
      if (k.need == Need::oneOf) missing.oneOf.push_back(k.name);
  }
  return missing;
}

// A key is wrong only when it has a fixed list of values and a non-empty value outside it; an
// empty value or a key without a list is never reported. The pointers point into `rule`.
std::vector<const Key*> WrongValues(const TypeRule& rule, const Installation& inst) {
  std::vector<const Key*> wrong;
  for (const auto& k : rule.keys) {
    const std::string value = inst.Get(std::string(k.name));
    if (k.values.empty() || value.empty()) continue;
    if (std::find(k.values.begin(), k.values.end(), value) == k.values.end()) wrong.push_back(&k);
  }
  return wrong;
}

// Values quoted and joined by " or ": the values a and b give "a" or "b", each in double quotes; a
// key without values gives an empty string.
std::string TakenValues(const Key& key) {
  std::string taken;
  for (auto v : key.values) taken += (taken.empty() ? "\"" : " or \"") + std::string(v) + "\"";
  return taken;
}

// Comparison ignores ASCII case, and only a strictly smaller distance replaces the best so far, so
// ties keep the earlier candidate.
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

// Keys are reported in the order `inst.Config` yields them; an unknown type returns at once, since
// there is no list to judge against.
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
  std::vector<std::string_view> keys;
  for (const auto& k : rule.keys) keys.push_back(k.name);
  return keys;
}

std::vector<std::string_view> KnownKeys(const TypeRules& rules, std::string_view type) {
  const TypeRule* rule = RuleFor(rules, type);
  return rule ? KnownKeys(*rule) : std::vector<std::string_view>{};
}

}  // namespace config
