// The certificate record read from an already parsed JSON value (the module's reader, and its tests).
#pragma once

#include "app/certificates/certificates.hpp"
#include "app/httpclient/json.hpp"
#include "util/error.hpp"

namespace certificates {

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Certificate& out);

}  // namespace certificates
