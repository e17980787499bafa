#include "app/bootstrap/bootstrap.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/config/config.hpp"
#include "app/httpclient/httpclient.hpp"
#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "util/envvar.hpp"
#include "util/exepath.hpp"
#include "util/out.hpp"

namespace bootstrap {

util::Status InitBaseDir() {
  std::string exe;
  TRY_ASSIGN(exe, exepath::Get());
  auto u8 = std::filesystem::path(std::u8string(exe.begin(), exe.end())).parent_path().u8string();
  paths::Init(std::string(u8.begin(), u8.end()));
  return {};
}

namespace {

void init() {
  if (auto st = InitBaseDir(); !st) {
    out::ErrLine(st.error().message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  config::Load();
  openssl::PrepareBundled();
  config::InitCertificatesConfig(paths::CertConfigYaml());
  httpclient::SetDefault(httpclient::New(envvar::Get("API_TOKEN")));
}

}  // namespace

void Init() {
  // The loaders turn running out of memory into their own errors; this catches what is left,
  // so that start-up still ends in the orderly way and never in an abort.
  try {
    init();
  } catch (const std::exception& e) {
    out::ErrLine(std::string("start-up failed: ") + e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace bootstrap
