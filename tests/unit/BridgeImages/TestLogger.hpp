/*
 * Gives a test an spdlog logger that writes to a string stream, to be searched after the tested
 * code has run.
 */
#pragma once
// A logger that keeps its lines for the test to read.

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace keelbridge::test {

struct CapturedLog {
  // The sink keeps a reference to this stream, so the struct must outlive whoever still logs
  // through a copy of logger.
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;

  explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::debug) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    // Level and message without a time, such as "info ready", so tests can compare the text.
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(level);
  }
  std::string lines() const { return text.str(); }
  bool contains(const std::string& part) const { return text.str().find(part) != std::string::npos; }
};

}  // namespace keelbridge::test
