#include "app/installers/nginx/nginx.hpp"

#include "app/installers/files/files.hpp"

namespace nginx {

util::Status Install(config::Installation inst, store::StoreLocation location) {
  static const files::Row row{kKeys,
                              {
                                  {"fullchain_path", files::Source::fullchain, "install fullchain"},
                                  {"key_path", files::Source::key, "install private key"},
                              }};
  return files::Run(row, inst, location, console::ExecuteWithTimeout);
}

}  // namespace nginx
