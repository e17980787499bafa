#include "app/installers/types/types.hpp"

#include "app/installers/apache/apache.hpp"
#include "app/installers/command/command.hpp"
#include "app/installers/files/files.hpp"
#include "app/installers/iis/iis.hpp"
#include "app/installers/ldaps/ldaps.hpp"
#include "app/installers/nginx/nginx.hpp"
#include "app/installers/rdp/rdp.hpp"
#include "app/installers/sqlserver/sqlserver.hpp"
#include "app/installers/windowsexchange/windowsexchange.hpp"

#include <utility>

namespace types {

const std::vector<Type>& Table() {
  static const std::vector<Type> table = {
      {iis::kKeys, iis::Install, "IIS install failed: "},
      {windowsexchange::kKeys, windowsexchange::Install, "Windows Exchange install failed: "},
      {apache::kKeys, apache::Install, "Apache install failed: "},
      {nginx::kKeys, nginx::Install, "nginx install failed: "},
      {files::kKeys, files::Install, "files install failed: "},
      {command::kKeys, command::Install, "command install failed: "},
      {rdp::kKeys, rdp::Install, "Remote Desktop install failed: "},
      {sqlserver::kKeys, sqlserver::Install, "SQL Server install failed: "},
      {ldaps::kKeys, ldaps::Install, "LDAPS install failed: "},
  };
  return table;
}

namespace {
thread_local std::string said;
}  // namespace

void SayInResult(std::string text) { said = std::move(text); }

std::string TakeSaid() { return std::exchange(said, std::string()); }

const config::TypeRules& Rules() {
  static const config::TypeRules rules = [] {
    config::TypeRules all;
    for (const auto& t : Table()) all.push_back(t.keys);
    return all;
  }();
  return rules;
}

}  // namespace types
