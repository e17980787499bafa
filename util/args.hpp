// The program's arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace args {

// Return the arguments after the program name.
std::vector<std::string> Get(int argc, char** argv);

}  // namespace args
