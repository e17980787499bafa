// Inside the metrics module (and its tests): the text made from what is known.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/state/state.hpp"

namespace metrics {

// Return `v` as a label value's text: backslash, double quote and line feed escaped, and each
// byte that is not UTF-8 written as \xNN.
std::string Label(std::string_view v);

// Return the Prometheus text of state `s`, the stored certificates' not-after times by
// certificate id `notAfter`, and `reportsWaiting`.
std::string Render(const state::State& s, const std::map<std::int64_t, std::int64_t>& notAfter,
                   std::int64_t reportsWaiting);

}  // namespace metrics
