// The `files` installer type: the stored files wherever a service reads PEM files.
#include "app/installers/files/files.hpp"

namespace files {

util::Status Install(config::Installation inst, store::StoreLocation location) {
  return Run(kRule, inst, location, console::ExecuteWithTimeout, timer::Real());
}

}  // namespace files
