// The installer table: one row per installer type, naming the type's config keys (with its
// text), its installer and the prefix of an installation's message when the installer fails.
// Dispatch runs the installers through it; `check` and the start-up warnings judge an
// installation's keys by it. Adding a type is one row here and one installer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace types {

// An installer: puts the stored certificate at `location` into service for one installation.
using Installer = std::function<util::Status(config::Installation, store::StoreLocation)>;

// One installer type; `keys.type` is the exact type text an installation names.
struct Type {
  config::TypeRule keys;
  Installer install;
  std::string failurePrefix;
};

// Return the agent's installer table.
const std::vector<Type>& Table();

// Return the config-key rules of every type in the table, in its order.
const config::TypeRules& Rules();

}  // namespace types
