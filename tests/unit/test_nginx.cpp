// The nginx installer: its keys through the file installers' core, with the real sh.
#include <gtest/gtest.h>

#include "app/installers/nginx/nginx.hpp"
#include "file_installer_test.hpp"

namespace {

using namespace files_test;

class Nginx : public FileInstallerTest {};

TEST_F(Nginx, ItsKeysTheSharedChecksAndItsOwnTypeInTheMessages) {
  const std::string full = readAll(store / "fullchain.pem");
  const std::string key = readAll(pki / "a.key");
  expectTypeCases(
      {
          {"nginx: full chain and key",
           "nginx",
           {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "true"}},
           {},
           {{"full.pem", full}, {"key.pem", key}}},
          {"nginx: no full chain",
           "nginx",
           {{"key_path", "@/key.pem"}, {"reload", "true"}},
           {"missing fullchain_path in installation config"},
           {}},
          {"nginx: no reload",
           "nginx",
           {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}},
           {"missing reload command in installation config"},
           {}},
          {"nginx: failed reload keeps the files",
           "nginx",
           {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "exit 3"}},
           {"nginx reload failed: exit status 3"},
           {{"full.pem", full}, {"key.pem", key}}},
          {"nginx: failed config test puts back",
           "nginx",
           {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "true"}, {"config_test", "exit 2"}},
           {"nginx config test failed: exit status 2; the previous files were restored"},
           {}},
      },
      nginx::Install);
}

}  // namespace
