/*
 * Renders the agent's state as Prometheus text-format metrics and writes them to one file. Update
 * takes a state snapshot, the stored certificates' not-after times and the count of waiting
 * reports, and passes them to Render. Render writes each family's HELP and TYPE lines and then
 * that family's samples, using Label for every string that goes inside quotes. UnreadableIds uses
 * the same UTF-8 decoder as Label, so it warns about exactly the ids whose stray bytes Label
 * writes as \xNN.
 */
#include "app/metrics/metrics.hpp"

#include <cstdio>

#include "app/metrics/metrics_internal.hpp"
#include "app/settings/settings.hpp"
#include "app/status/status.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/text.hpp"

namespace metrics {

std::string Label(std::string_view v) {
  // A label value must be UTF-8: a byte that is not is written as the four characters \xNN
  // (its backslash escaped, as every backslash is), so the file stays valid and shows the bytes.
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else if (auto cp = text::DecodeUtf8(v.substr(i))) {
      out.append(v.substr(i, cp->length));
      i += cp->length;
      continue;
    } else {
      char buf[8];
      // Produces two backslashes, x and two hex digits (for example \\xe9): five characters and
      // the terminator fit in buf.
      std::snprintf(buf, sizeof buf, "\\\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    }
    // Every branch except the multi-byte one consumes exactly one byte.
    ++i;
  }
  return out;
}

namespace {

// Writes the two header lines that open a metric family; the samples must follow directly after
// them.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string Render(const state::State& s, const std::map<std::int64_t, std::int64_t>& notAfter,
                   std::int64_t reportsWaiting) {
  std::string out;
  family(out, "vastrel_certificate_not_after_timestamp_seconds", "gauge",
         "Expiry (not-after) of the stored certificate, as a Unix time.");
  for (const auto& [id, t] : notAfter) {
    out += "vastrel_certificate_not_after_timestamp_seconds{certificate_id=\"" + std::to_string(id) + "\"} " +
           std::to_string(t) + "\n";
  }
  family(out, "vastrel_installation_success", "gauge",
         "Whether the installation's last run succeeded (1) or failed (0).");
  // Last-success samples are gathered in a separate string during the same loop and appended under
  // their own header afterwards, because the text format wants each family's samples grouped after
  // its header.
  std::string lastSuccess;
  for (const auto& i : s.installations) {
    const std::string labels = "{certificate_id=\"" + std::to_string(i.certificate) + "\",installation=\"" +
                               Label(i.id) + "\",type=\"" + Label(i.type) + "\"}";
    out += "vastrel_installation_success" + labels + " " + (i.ok ? "1" : "0") + "\n";
    // An installation with no recorded success (zero or less) gets no last-success sample at all,
    // rather than a zero timestamp.
    if (i.lastSuccess > 0) {
      lastSuccess +=
          "vastrel_installation_last_success_timestamp_seconds" + labels + " " + std::to_string(i.lastSuccess) + "\n";
    }
  }
  family(out, "vastrel_installation_last_success_timestamp_seconds", "gauge",
         "When the installation last succeeded, as a Unix time.");
  out += lastSuccess;
  family(out, "vastrel_tasks_total", "counter", "Tasks run since the agent started, by type and status.");
  // The task counts are keyed by a (type, status) pair, and each pair becomes one sample.
  for (const auto& [key, count] : s.tasks) {
    out += "vastrel_tasks_total{type=\"" + Label(key.first) + "\",status=\"" + Label(key.second) + "\"} " +
           std::to_string(count) + "\n";
  }
  family(out, "vastrel_last_poll_timestamp_seconds", "gauge", "When the server last answered a poll, as a Unix time.");
  out += "vastrel_last_poll_timestamp_seconds " + std::to_string(s.lastPoll) + "\n";
  family(out, "vastrel_last_heartbeat_timestamp_seconds", "gauge",
         "When the server last accepted a heartbeat, as a Unix time.");
  out += "vastrel_last_heartbeat_timestamp_seconds " + std::to_string(s.lastHeartbeat) + "\n";
  family(out, "vastrel_reports_waiting", "gauge", "Task reports kept to be sent to the server.");
  out += "vastrel_reports_waiting " + std::to_string(reportsWaiting) + "\n";
  return out;
}

std::vector<std::string> UnreadableIds(const config::CertificatesConfig& cfg) {
  std::vector<std::string> lines;
  for (const auto& cert : cfg.Certificates) {
    for (const auto& inst : cert.Installations) {
      bool valid = true;
      // The loop stops at the first byte that does not decode, because one bad byte is enough to
      // warn about the id.
      for (std::size_t i = 0; i < inst.ID.size() && valid;) {
        auto cp = text::DecodeUtf8(std::string_view(inst.ID).substr(i));
        if (cp) {
          i += cp->length;
        } else {
          valid = false;
        }
      }
      if (valid) continue;
      lines.push_back("installation id \"" + text::Visible(inst.ID) + "\" of certificate " + std::to_string(cert.ID) +
                      " is not UTF-8 (a file saved in another encoding?): the metrics write its stray bytes as \\xNN");
    }
  }
  return lines;
}

void Update() {
  const std::string path = settings::MetricsFile();
  // An empty path means no metrics file is configured, so nothing is rendered or written.
  if (path.empty()) return;
  state::State s = state::Snapshot();
  std::string text = Render(s, status::StoredNotAfter(), status::ReportsWaiting());
  // Readable by the exporter that collects it, which runs under an account of its own.
  if (auto st = fs::WriteFileAtomic(path, text, 0644); !st) out::Warning("metrics file: " + st.error().message());
}

}  // namespace metrics
