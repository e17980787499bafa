/*
 * Installs for Apache by handing the "apache" key rule, the installation and the store location to
 * the shared file-installer core.
 */
#include "app/installers/apache/apache.hpp"

#include "app/installers/files/files.hpp"

namespace apache {

util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location) {
  return files::Run(ctx, kRule, inst, location);
}

}  // namespace apache
