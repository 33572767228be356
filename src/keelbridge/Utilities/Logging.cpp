/*
 * Hands out spdlog loggers by label, created on first request and writing to stderr, and sets the
 * level of all registered ones from the environment.
 */
#include "Utilities/Logging.hpp"

#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace keelbridge {

std::shared_ptr<spdlog::logger> namedLogger(const std::string& label) {
  // Makes lookup and creation one step; otherwise two threads could both miss the label, and
  // spdlog throws when a name is registered twice.
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (auto existing = spdlog::get(label)) return existing;
  auto logger = spdlog::stderr_color_mt(label);
  logger->set_level(spdlog::get_level());
  return logger;
}

std::optional<spdlog::level::level_enum> logLevelFromName(std::string_view name) {
  using L = spdlog::level::level_enum;
  if (name == "trace") return L::trace;
  if (name == "debug") return L::debug;
  // spdlog has no "notice" level, so it shares info.
  if (name == "info" || name == "notice") return L::info;
  if (name == "warning") return L::warn;
  if (name == "error") return L::err;
  if (name == "critical") return L::critical;
  return std::nullopt;
}

void setupLoggingFromEnvironment() {
  const char* value = std::getenv("LOG_LEVEL");
  // An unset variable and an unrecognised name, such as "INFO" in capitals, both end at info.
  auto level = value ? logLevelFromName(value) : std::nullopt;
  spdlog::set_level(level.value_or(spdlog::level::info));  // applies to every registered logger
}

}  // namespace keelbridge
