#include "app/installers/nginx/nginx.hpp"

#include "app/installers/files/files.hpp"

namespace nginx {

util::Status Install(config::Installation inst, store::StoreLocation location) {
  return files::Run(kRule, inst, location, console::ExecuteWithTimeout, timer::Real());
}

}  // namespace nginx
