// The certificate record read from an already parsed JSON value (the module's reader, and its tests).
#pragma once

#include <span>
#include <string_view>

#include "app/certificates/certificates.hpp"
#include "app/httpclient/json.hpp"
#include "util/error.hpp"

namespace certificates {

// Return every JSON key of Certificate and CertificateFiles: what is worth keeping of an answer.
std::span<const std::string_view> CertificateKeys();

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Certificate& out);

}  // namespace certificates
