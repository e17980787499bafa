// Inside the check module (and its tests): can an installation's targets work on this host?
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"

namespace check {

// Return the program that the shell running `command` starts first, when its first word (after
// any variable assignments) names one; nothing when the shell decides what runs (a builtin or
// keyword of the platform's shell, process::ShellBuiltIn; an expansion, quoting, a path relative
// to the working directory).
std::optional<std::string> FirstProgram(std::string_view command);

// Return what keeps the values of `inst`'s config keys from working here, one line each
// without the installation's name: a destination whose folder does not exist or takes no new
// file, that the installer would refuse (files::DestinationProblem: a link another account
// owns, hard links, append-only or immutable), two of its keys naming one file, a file that
// another of `siblings` (the certificate's installations, `inst` among them) writes too; a
// command whose program is not found. The type's keys come from the installer table
// (types::Rules), each judged by its kind (config::Key).
std::vector<std::string> TargetProblems(const config::Installation& inst,
                                        const std::vector<config::Installation>& siblings);

// Return what keeps installation `inst` from being usable by its installer under `rules`: an
// unknown type (with the nearest type's name when one is close), or each config key it needs
// that is missing or empty (config::Missing), or set to a value the key does not take
// (config::WrongValues); empty when it is usable. Values are shown by text::Visible.
std::vector<std::string> InstallationProblems(const config::TypeRules& rules, const config::Installation& inst);

}  // namespace check
