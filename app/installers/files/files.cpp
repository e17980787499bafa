// The `files` installer type: the stored files wherever a service reads PEM files.
#include "app/installers/files/files.hpp"

namespace files {

util::Status Install(config::Installation inst, store::StoreLocation location) {
  static const Row row{kKeys,
                       {
                           {"cert_path", Source::cert, "install certificate"},
                           {"chain_path", Source::chain, "install chain"},
                           {"fullchain_path", Source::fullchain, "install fullchain"},
                           {"key_path", Source::key, "install private key"},
                           {"pfx_path", Source::pfx, "install pfx"},
                           {"combined_path", Source::combined, "install combined file"},
                       }};
  return Run(row, inst, location, console::ExecuteWithTimeout);
}

}  // namespace files
