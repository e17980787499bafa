/*
 * Hands the context, the type's rule, the installation and the store location to the file
 * installers' shared run.
 */
#include "app/installers/nginx/nginx.hpp"

#include "app/installers/files/files.hpp"

namespace nginx {

util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location) {
  return files::Run(ctx, kRule, inst, location);
}

}  // namespace nginx
