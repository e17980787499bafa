/*
 * POSIX hands the arguments over as they are, so argv past the program name is copied unchanged.
 */
#include "util/args.hpp"

namespace args {

std::vector<std::string> Get(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

}  // namespace args
