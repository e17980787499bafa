// The agent's metrics for Prometheus, in the text format, in the file that VASTREL_METRICS_FILE
// names (a node_exporter textfile folder's file).
#pragma once

#include <string>
#include <vector>

#include "app/config/config.hpp"

#include "app/state/state.hpp"
#include "util/error.hpp"

namespace metrics {

// Write the metrics file when VASTREL_METRICS_FILE is set; a failure is one warning line.
void Update();

// Return one warning for each installation id in `cfg` that is not UTF-8, naming it.
std::vector<std::string> UnreadableIds(const config::CertificatesConfig& cfg);

}  // namespace metrics
