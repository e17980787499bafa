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
      {iis::kRule, iis::Install, "IIS install failed: "},
      {windowsexchange::kRule, windowsexchange::Install, "Windows Exchange install failed: "},
      {apache::kRule, apache::Install, "Apache install failed: "},
      {nginx::kRule, nginx::Install, "nginx install failed: "},
      {files::kRule, files::Install, "files install failed: "},
      {command::kRule, command::Install, "command install failed: "},
      {rdp::kRule, rdp::Install, "Remote Desktop install failed: "},
      {sqlserver::kRule, sqlserver::Install, "SQL Server install failed: "},
      {ldaps::kRule, ldaps::Install, "LDAPS install failed: "},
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
