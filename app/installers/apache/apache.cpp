#include "app/installers/apache/apache_internal.hpp"

namespace apache {

util::Status install(const config::Installation& inst, const store::StoreLocation& location, const files::Runner& run) {
  // With "fullchain_path" set, the certificate and the chain are not written on their own.
  static const files::Row row{kKeys,
                              {
                                  {"fullchain_path", files::Source::fullchain, "install fullchain"},
                                  {"cert_path", files::Source::cert, "install certificate"},
                                  {"chain_path", files::Source::chain, "install chain"},
                                  {"key_path", files::Source::key, "install private key"},
                              }};
  return files::Run(row, inst, location, run);
}

util::Status Install(config::Installation inst, store::StoreLocation location) {
  return install(inst, location, console::ExecuteWithTimeout);
}

}  // namespace apache
