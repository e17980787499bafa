#include "app/installers/apache/apache_internal.hpp"

namespace apache {

util::Status install(const config::Installation& inst, const store::StoreLocation& location, const files::Runner& run,
                     timer::Timer& timer) {
  return files::Run(kRule, inst, location, run, timer);
}

util::Status Install(config::Installation inst, store::StoreLocation location) {
  return install(inst, location, console::ExecuteWithTimeout, timer::Real());
}

}  // namespace apache
