#include "app/installers/types/types.hpp"

#include "app/installers/apache/apache.hpp"
#include "app/installers/command/command.hpp"
#include "app/installers/files/files.hpp"
#include "app/installers/iis/iis.hpp"
#include "app/installers/nginx/nginx.hpp"
#include "app/installers/windowsexchange/windowsexchange.hpp"

namespace types {

const std::vector<Type>& Table() {
  static const std::vector<Type> table = {
      {iis::kKeys, iis::Install, "IIS install failed: "},
      {windowsexchange::kKeys, windowsexchange::Install, "Windows Exchange install failed: "},
      {apache::kKeys, apache::Install, "Apache install failed: "},
      {nginx::kKeys, nginx::Install, "nginx install failed: "},
      {files::kKeys, files::Install, "files install failed: "},
      {command::kKeys, command::Install, "command install failed: "},
  };
  return table;
}

const config::TypeRules& Rules() {
  static const config::TypeRules rules = [] {
    config::TypeRules all;
    for (const auto& t : Table()) all.push_back(t.keys);
    return all;
  }();
  return rules;
}

}  // namespace types
