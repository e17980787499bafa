#include "util/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

#include "util/out.hpp"

namespace logging {
namespace {

// Hands each formatted line to the console writer, so that a log line goes out in one write
// and never interleaves with the loop's own console lines.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // In service mode an error line also becomes an error event; an info line does not.
    out::ErrLine(std::string_view(line.data(), line.size()),
                 msg.level >= spdlog::level::err ? out::Level::error : out::Level::info);
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> makeLogger() {
  // The one place that chooses where log lines go. The console writer also copies every line
  // to the service's log file (and error lines to the event log) when the agent runs as a service.
  auto sink = std::make_shared<ConsoleSink>();
  // No line end from the formatter: the console writer adds a line feed (never CR LF).
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S [%l] %v",
                                                                  spdlog::pattern_time_type::local, std::string()));
  auto logger = std::make_shared<spdlog::logger>("vastrel", std::move(sink));
  logger->set_level(spdlog::level::info);
  return logger;
}

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = makeLogger();
  return *instance;
}

}  // namespace

void Info(std::string_view message) {
  logger().log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

void Error(std::string_view message) {
  logger().log(spdlog::level::err, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace logging
