// The `files` installer type: any of its destinations through the file installers' core.
#include <gtest/gtest.h>

#include "app/installers/files/files.hpp"
#include "file_installer_test.hpp"

namespace {

using namespace files_test;

class FilesType : public FileInstallerTest {};

TEST_F(FilesType, AnyDestinationTheSharedChecksAndItsOwnTypeInTheMessages) {
  const std::string full = readAll(store / "fullchain.pem");
  const std::string key = readAll(pki / "a.key");
  expectTypeCases(
      {
          {"files: the combined file for HAProxy, and the PFX",
           "files",
           {{"combined_path", "@/haproxy.pem"}, {"pfx_path", "@/cert.pfx"}},
           {},
           {{"haproxy.pem", full + key}, {"cert.pfx", "PFX BYTES"}}},
          {"files: only a chain, no key needed",
           "files",
           {{"chain_path", "@/chain.pem"}, {"reload", "true"}},
           {},
           {{"chain.pem", readAll(pki / "b.pem")}}},
          {"files: nothing to write",
           "files",
           {{"reload", "true"}},
           {"missing one of cert_path, chain_path, fullchain_path, key_path, pfx_path, combined_path in installation "
            "config"},
           {}},
          {"files: reload without success",
           "files",
           {{"cert_path", "@/c.pem"}, {"reload", "exit 5"}},
           {"files reload failed: exit status 5"},
           {{"c.pem", readAll(pki / "a.pem")}}},
          {"files: a key alone is still checked",
           "files",
           {{"key_path", "@/key.pem"}, {"cert_path", ""}},
           {"private key does not match certificate"},
           {}},
      },
      files::Install);
}

}  // namespace
