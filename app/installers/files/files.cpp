// The `files` installer type: the stored files wherever a service reads PEM files.
#include "app/installers/files/files.hpp"

namespace files {

util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location) {
  return Run(ctx, kRule, inst, location);
}

}  // namespace files
