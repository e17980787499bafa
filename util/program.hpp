// Choosing the program to run for a name: the one the PATH search finds, else a copy that
// ships in a folder of our own.
#pragma once

#include <string>

namespace program {

// Return `name` when the PATH search finds it; else the path of the program `name` in
// `fallbackDir` when one is there; else `name`, so that running it fails with the search's own error.
std::string Find(const std::string& name, const std::string& fallbackDir);

}  // namespace program
