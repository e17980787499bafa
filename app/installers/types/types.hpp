// The installer table: one row per installer type, naming the type's rule (its text and one
// record per config key: name, kind, need), its installer and the prefix of an installation's
// message when the installer fails. Dispatch runs the installers through it; `check`, the
// start-up warnings, the state file and start-up's clean-up know an installation's keys by it.
// Adding a type is its folder under app/installers and one row here (README: "Adding an
// installer type").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace types {

// An installer: puts the stored certificate at `location` into service for one installation,
// with what `ctx` gives it (the task, the stop, the runners, the timer). Returns what the
// installation's result says though it succeeds ("... was not restarted"), empty for nothing.
using Installer = std::function<util::Result<std::string>(const context::Context& ctx, const config::Installation& inst,
                                                          const store::StoreLocation& location)>;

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
