/*
 * Holds the single table of installer types and the config-key rules derived from it. Installers
 * that return only a status are wrapped so that they yield an empty message on success, which
 * gives every row the same Installer signature.
 */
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

namespace types {

namespace {

// The installer of a type that says nothing beside its success.
template <auto install>
util::Result<std::string> silent(const context::Context& ctx, const config::Installation& inst,
                                 const store::StoreLocation& location) {
  // A failed status passes through as the error; success becomes the empty text that means there
  // is nothing to report.
  TRY(install(ctx, inst, location));
  return std::string();
}

}  // namespace

const std::vector<Type>& Table() {
  static const std::vector<Type> table = {
      {iis::kRule, iis::Install, "IIS install failed: "},
      {windowsexchange::kRule, silent<windowsexchange::Install>, "Windows Exchange install failed: "},
      {apache::kRule, silent<apache::Install>, "Apache install failed: "},
      {nginx::kRule, silent<nginx::Install>, "nginx install failed: "},
      {files::kRule, silent<files::Install>, "files install failed: "},
      {command::kRule, silent<command::Install>, "command install failed: "},
      {rdp::kRule, rdp::Install, "Remote Desktop install failed: "},
      {sqlserver::kRule, sqlserver::Install, "SQL Server install failed: "},
      {ldaps::kRule, ldaps::Install, "LDAPS install failed: "},
  };
  return table;
}

const config::TypeRules& Rules() {
  // Built once, on first call, from the table's rows in order, so the rules line up with the table
  // index for index.
  static const config::TypeRules rules = [] {
    config::TypeRules all;
    for (const auto& t : Table()) all.push_back(t.keys);
    return all;
  }();
  return rules;
}

}  // namespace types
